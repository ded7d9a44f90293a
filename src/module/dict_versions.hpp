// Change counters of dicts, for remembered look-ups that must hear of every change.
#pragma once

#include <cstdint>

#include "module/ref.hpp"

namespace zoo {

// Where a number lives that takes a value never seen before whenever `dict` changes, and
// stays readable for as long as the dict lives (from 3.12 for the life of the process).
// Up to 3.11 that is the dict's own version; from 3.12, whose dicts no longer keep one, a
// counter moved on by a dict watcher. Null when the dict cannot be followed (no watcher to
// be had, or no room left for another dict).
const std::uint64_t* follow_dict(PyObject* dict) noexcept;

}  // namespace zoo
