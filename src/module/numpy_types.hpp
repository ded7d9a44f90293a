// numpy's scalar types that the module recognises by identity, noted once at start-up.
#pragma once

#include "module/ref.hpp"

namespace zoo {

void remember_numpy_types(PyObject* numpy) noexcept;

// The integer scalar types that np.random.choice returns for a list of Python ints.
bool is_numpy_integer(PyObject* value) noexcept;

// numpy's bool scalar, the result of comparing a numpy number.
bool is_numpy_bool(PyObject* value) noexcept;

}  // namespace zoo
