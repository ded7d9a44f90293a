// The step of one zoo environment as Gymnasium sees it, and of many at once.
#pragma once

#include "gymcore/foundation.hpp"

namespace zoolab {

// Makes the Core type and the constants the steps use; at module exec. Returns the type.
PyObject* init_core();

// step_many(cores, actions, skip=None): one step of each Core of the tuple `cores`.
PyObject* step_many(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace zoolab
