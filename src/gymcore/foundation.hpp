// What zoolab._fast is built on, from zoo's bottom layer (src/core), by its names here: the
// owning reference, the exception that carries a Python error, the C boundary, the stash,
// the rules of a draw.
#pragma once

#include "core/draw_rules.hpp"
#include "core/error_stash.hpp"
#include "core/ref.hpp"

namespace zoolab {

using zoo::dict_set;
using zoo::ErrorStash;
using zoo::guarded;
using zoo::guarded_status;
using zoo::kShownBelow;
using zoo::masked_index;
using zoo::new_dict;
using zoo::PythonError;
using zoo::raise_error;
using zoo::Ref;
using zoo::require;
using zoo::require_status;

}  // namespace zoolab
