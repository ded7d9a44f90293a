#include "gymcore/labels.hpp"

#include <cstdint>

#include "gymcore/numpy_api.hpp"
#include "gymcore/rows.hpp"

namespace zoolab {

int label_bit(PyObject* action) {
    PyObject* value = action;
    Ref item;
    if (PyArray_Check(action) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(action)) == 0) {
        auto* array = reinterpret_cast<PyArrayObject*>(action);
        item = Ref::steal(PyArray_ToScalar(PyArray_DATA(array), array));
        value = item.get();
    }
    const int bit = (PyLong_Check(value) || PyArray_IsScalar(value, Bool) || PyArray_IsScalar(value, Integer))
                        ? plain_bit(value)
                        : -1;
    if (bit < 0) {
        raise_error(PyExc_ValueError, "invalid action %R: the valid actions are 0 and 1 (Discrete(2))", action);
    }
    return bit;
}

namespace {

// The actions as a C-contiguous int64 array of `n`, their values not yet checked.
Ref int64_actions(PyObject* actions, Py_ssize_t n) {
    // What a policy gives most often, taken as it is: what the two conversions below return
    // for it, without their cost, a tenth of the calling thread's part of a step.
    if (PyArray_CheckExact(actions)) {
        auto* given = reinterpret_cast<PyArrayObject*>(actions);
        if (PyArray_NDIM(given) == 1 && PyArray_DIM(given, 0) == n &&
            PyArray_EquivTypenums(PyArray_TYPE(given), NPY_INT64) && PyArray_ISCARRAY_RO(given) &&
            PyArray_ISNOTSWAPPED(given)) {
            return Ref::borrow(actions);
        }
    }
    Ref array = Ref::steal(PyArray_FromAny(actions, nullptr, 0, 0, 0, nullptr));
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n || !(PyArray_ISINTEGER(a) || PyArray_ISBOOL(a))) {
        raise_error(PyExc_ValueError,
                    "invalid actions %R: one action 0 or 1 per environment (MultiDiscrete of %zd times 2)", actions, n);
    }
    return Ref::steal(PyArray_FROM_OTF(array.get(), NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
}

[[noreturn]] void invalid_values(PyObject* actions) {
    raise_error(PyExc_ValueError, "invalid actions %R: the valid actions are 0 and 1", actions);
}

}  // namespace

Ref batch_labels(PyObject* actions, Py_ssize_t n) {
    Ref labels = int64_actions(actions, n);
    const auto* values = static_cast<const npy_int64*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(labels.get())));
    // Without a branch per action, four at a time: the bits above the lowest, of any action,
    // in four words that the processor ors side by side (-O2 does not vectorise this loop).
    std::uint64_t wrong[4] = {0, 0, 0, 0};
    Py_ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; ++k) wrong[k] |= static_cast<std::uint64_t>(values[i + k]);
    }
    for (; i < n; ++i) wrong[0] |= static_cast<std::uint64_t>(values[i]);
    if (((wrong[0] | wrong[1] | wrong[2] | wrong[3]) >> 1) != 0) invalid_values(actions);
    return labels;
}

}  // namespace zoolab
