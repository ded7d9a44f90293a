// Actions as the environments take them: one 0 or 1, or one per environment.
#pragma once

#include <cstdint>

#include "gymcore/foundation.hpp"

namespace zoolab {

// The 0 or 1 of a single action: an int, bool, numpy integer or bool, or a 0-d array of one;
// ValueError naming the action otherwise.
int label_bit(PyObject* action);

// The actions of a batch of `n` as a 1-d int64 array of 0s and 1s: an array of integers or
// bools of that shape; ValueError otherwise.
Ref batch_labels(PyObject* actions, Py_ssize_t n);

}  // namespace zoolab
