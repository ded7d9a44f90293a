// Converted maps of table rows, remembered so that converting an equal row again is one
// dict copy instead of 21 insertions.
#pragma once

#include "module/ref.hpp"

namespace zoo {

constexpr Py_ssize_t kStandardAttributes = 21;

// Notes the attribute-name list made at start-up (ZooData.attributes) and its 21 names.
void remember_standard_attributes(PyObject* list) noexcept;

// A new map equal to dict(zip(keys, values)) if one was remembered for exactly these keys
// and values; an empty Ref otherwise. Applies only while `keys` is the standard list with its
// standard names, and only to 21 int values.
Ref copy_remembered_map(PyObject* keys, const Ref* values, Py_ssize_t n);

// Remembers `map`, just built as dict(zip(keys, values)), when copy_remembered_map would use it.
void remember_map(PyObject* keys, const Ref* values, Py_ssize_t n, PyObject* map);

}  // namespace zoo
