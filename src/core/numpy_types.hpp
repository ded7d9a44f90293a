// numpy's scalar types that the module recognises by identity, noted once at start-up.
#pragma once

#include <cstdint>

#include "core/ref.hpp"

namespace zoo {

void remember_numpy_types(PyObject* numpy) noexcept;
void forget_numpy_types() noexcept;

// The integer scalar types that np.random.choice returns for a list of Python ints.
bool is_numpy_integer(PyObject* value) noexcept;

// The value of a Python int, bool or one of those numpy integer scalars, when it fits a
// long: such values equal each other, and multiply and add, exactly as their longs do.
bool integer_by_value(PyObject* value, long* out);

// Whether numpy's default integer (the dtype of an array of Python ints) is the 64-bit
// scalar whose layout has been checked, so that new_default_int can make one.
bool default_int_scalars() noexcept;

// A new scalar of numpy's default integer type holding v, made as numpy makes one.
Ref new_default_int(std::int64_t v);

// numpy's bool scalar, the result of comparing a numpy number.
bool is_numpy_bool(PyObject* value) noexcept;

}  // namespace zoo
