// An attribute map as two rows of int8: which attributes are shown, and their values.
#pragma once

#include <cstdint>

#include "gymcore/foundation.hpp"

namespace zoolab {

// Caches numpy's int64 descriptor; at module exec, after numpy's C interface is imported.
void init_rows();

// Writes `shown`, a dict from attribute names to 0 or 1, into `mask` (1 where the
// attribute of `attributes`, a tuple of str, is a key) and `x` (its value, 0 where absent).
// ValueError for a value other than 0 or 1.
void fill_rows(PyObject* shown, PyObject* attributes, std::int8_t* mask, std::int8_t* x);

// The 0/1 value of an int, bool, numpy integer or numpy bool scalar, or -1 for anything
// else (or any other value). Runs no Python code.
int plain_bit(PyObject* value);

}  // namespace zoolab
