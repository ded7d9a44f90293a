// Attribute maps into rows. zoo's maps hold their keys in attribute order and use the very
// str objects of ZooData.attributes, so the usual map is read in one walk by identity;
// anything else is read by looking every attribute up.
#include "gymcore/rows.hpp"

#include <cstring>

#include "gymcore/numpy_api.hpp"

namespace zoolab {

namespace {

PyArray_Descr* int64_descr = nullptr;
PyObject* small_ints[2] = {nullptr, nullptr};

// The general reading: one look-up per attribute, converting with int() as a caller would.
// Every value is held while it is converted, which may run arbitrary code.
void fill_by_lookup(PyObject* shown, PyObject* attributes, std::int8_t* mask, std::int8_t* x) {
    const Py_ssize_t n = PyTuple_GET_SIZE(attributes);
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* key = PyTuple_GET_ITEM(attributes, j);
        Ref value = Ref::borrow(PyDict_GetItemWithError(shown, key));
        if (!value) {
            if (PyErr_Occurred()) throw PythonError{};
            mask[j] = 0;
            x[j] = 0;
            continue;
        }
        int bit = plain_bit(value.get());
        if (bit < 0) {
            Ref number = Ref::steal(PyNumber_Long(value.get()));
            const long v = PyLong_AsLong(number.get());
            if (v == -1 && PyErr_Occurred()) throw PythonError{};
            bit = (v == 0 || v == 1) ? static_cast<int>(v) : -1;
        }
        if (bit < 0) {
            PyErr_Format(PyExc_ValueError, "attribute %R shows %R; an observation holds 0 or 1", key, value.get());
            throw PythonError{};
        }
        mask[j] = 1;
        x[j] = static_cast<std::int8_t>(bit);
    }
}

}  // namespace

void init_rows() {
    if (int64_descr != nullptr) return;
    int64_descr = PyArray_DescrFromType(NPY_INT64);
    if (int64_descr == nullptr) throw PythonError{};
    small_ints[0] = require(PyLong_FromLong(0));
    small_ints[1] = require(PyLong_FromLong(1));
}

int plain_bit(PyObject* value) {
    long v = -1;
    if (PyLong_Check(value)) {
        int overflow = 0;
        v = PyLong_AsLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
    } else if (PyArray_IsScalar(value, Bool)) {
        v = PyArrayScalar_VAL(value, Bool) ? 1 : 0;
    } else if (PyArray_IsScalar(value, Integer)) {
        npy_int64 out = -1;
        if (PyArray_CastScalarToCtype(value, &out, int64_descr) < 0) {
            PyErr_Clear();
            return -1;
        }
        v = static_cast<long>(out);
    }
    return (v == 0 || v == 1) ? static_cast<int>(v) : -1;
}

void fill_rows(PyObject* shown, PyObject* attributes, std::int8_t* mask, std::int8_t* x) {
    const Py_ssize_t n = PyTuple_GET_SIZE(attributes);
    std::memset(mask, 0, static_cast<size_t>(n));
    std::memset(x, 0, static_cast<size_t>(n));
    if (PyDict_CheckExact(shown)) {
        // No Python code runs in this walk, so the dict cannot change under it.
        Py_ssize_t pos = 0, j = 0;
        PyObject *key, *value;
        bool whole = true;
        while (PyDict_Next(shown, &pos, &key, &value)) {
            while (j < n && PyTuple_GET_ITEM(attributes, j) != key) ++j;
            // zoo's values are the interpreter's cached 0 and 1.
            const int bit = j >= n ? -1 : value == small_ints[0] ? 0 : value == small_ints[1] ? 1 : plain_bit(value);
            if (bit < 0) {
                whole = false;
                break;
            }
            mask[j] = 1;
            x[j] = static_cast<std::int8_t>(bit);
            ++j;
        }
        if (whole) return;
    } else if (!PyDict_Check(shown)) {
        raise_error(PyExc_TypeError, "zoo showed a %.100s where an attribute dict belongs", Py_TYPE(shown)->tp_name);
    }
    fill_by_lookup(shown, attributes, mask, x);
}

}  // namespace zoolab
