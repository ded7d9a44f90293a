// The one argument checker shared by every method: matches a vectorcall against a
// MethodSpec and formats every argument error from it.
#pragma once

#include "core/function.hpp"

namespace zoo {

// Fills `out[0..spec.n_params)` with borrowed pointers from `args` (or the default);
// on a mismatch sets TypeError and returns false.
bool bind_arguments(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept;

}  // namespace zoo
