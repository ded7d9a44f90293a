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

Ref batch_labels(PyObject* actions, Py_ssize_t n) {
    Ref array = Ref::steal(PyArray_FromAny(actions, nullptr, 0, 0, 0, nullptr));
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n || !(PyArray_ISINTEGER(a) || PyArray_ISBOOL(a))) {
        raise_error(PyExc_ValueError,
                    "invalid actions %R: one action 0 or 1 per environment (MultiDiscrete of %zd times 2)", actions, n);
    }
    Ref labels = Ref::steal(PyArray_FROM_OTF(array.get(), NPY_INT64, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
    const auto* values = static_cast<const npy_int64*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(labels.get())));
    // Without a branch per action, so that the loop over a large batch is vectorised.
    std::uint64_t wrong = 0;
    for (Py_ssize_t i = 0; i < n; ++i) wrong |= static_cast<std::uint64_t>(values[i]) >> 1;
    if (wrong != 0) raise_error(PyExc_ValueError, "invalid actions %R: the valid actions are 0 and 1", actions);
    return labels;
}

}  // namespace zoolab
