#include "gymcore/labels.hpp"

#include <cstdint>
#include <cstring>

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
    // Without a branch per action, so that the loop over a large batch is vectorised.
    std::uint64_t wrong = 0;
    for (Py_ssize_t i = 0; i < n; ++i) wrong |= static_cast<std::uint64_t>(values[i]) >> 1;
    if (wrong != 0) invalid_values(actions);
    return labels;
}

void read_labels(PyObject* actions, Py_ssize_t n, std::uint8_t* out) {
    Ref labels = int64_actions(actions, n);
    const auto* values = static_cast<const npy_int64*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(labels.get())));
    // Checked and copied in one pass, eight actions to a word: each byte is right only if
    // every action is 0 or 1, and otherwise none is kept.
    std::uint64_t seen = 0;
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t bytes = 0;
        for (int k = 0; k < 8; ++k) {
            const auto value = static_cast<std::uint64_t>(values[i + k]);
            seen |= value;
            bytes |= value << (8 * k);
        }
        std::memcpy(out + i, &bytes, 8);  // little-endian hosts, as the byte order above
    }
    for (; i < n; ++i) {
        const auto value = static_cast<std::uint64_t>(values[i]);
        seen |= value;
        out[i] = static_cast<std::uint8_t>(value);
    }
    if ((seen >> 1) != 0) invalid_values(actions);
}

}  // namespace zoolab
