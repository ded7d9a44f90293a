// numpy's scalar types, stored for fast type tests (never used to draw anything).
#include "core/numpy_types.hpp"

#include <climits>
#include <cstdint>

namespace zoo {

namespace {
// Recognises numpy's scalar types by exact type identity and converts integer scalars to and from
// C integers. remember_numpy_types() fills the static pointers below, which the other functions
// then rely on; while they are null, the type tests answer false. The 64-bit scalar is read and
// written directly in memory only after probe values have confirmed its layout, and other numpy
// integers go through Python's index protocol.
PyObject* integer_types[3] = {nullptr, nullptr, nullptr};
PyObject* bool_type = nullptr;

// numpy's 64-bit integer scalar: the object header, then the value. Read directly only
// once a probe value has been read back this way (see remember_numpy_types).
struct Int64Scalar {
    PyObject_HEAD
    std::int64_t value;
};
// Same pointer as integer_types[0], without a reference of its own; null unless both probes read
// back correctly.
PyObject* int64_type = nullptr;
bool int64_is_default = false;

}  // namespace

void forget_numpy_types() noexcept {
    for (PyObject*& t : integer_types) t = nullptr;
    bool_type = int64_type = nullptr;
    int64_is_default = false;
}

namespace {

bool reads_back(PyObject* type, long probe) {
    // The size is compared first, so that the raw read at the end stays inside the object.
    if (reinterpret_cast<PyTypeObject*>(type)->tp_basicsize != sizeof(Int64Scalar)) return false;
    Ref number = Ref::steal_or_null(PyLong_FromLong(probe));
    Ref scalar = number ? Ref::steal_or_null(PyObject_CallOneArg(type, number.get())) : Ref();
    if (!scalar || !Py_IS_TYPE(scalar.get(), reinterpret_cast<PyTypeObject*>(type))) {
        PyErr_Clear();
        return false;
    }
    return reinterpret_cast<Int64Scalar*>(scalar.get())->value == probe;
}

PyObject* type_or_null(PyObject* numpy, const char* name) noexcept {
    PyObject* type = PyObject_GetAttrString(numpy, name);
    if (type == nullptr) PyErr_Clear();  // not fatal: the generic path still works
    return type;
}
}  // namespace

void remember_numpy_types(PyObject* numpy) noexcept {
    if (bool_type != nullptr) return;
    const char* names[] = {"int64", "int32", "int_"};
    for (int i = 0; i < 3; ++i) integer_types[i] = type_or_null(numpy, names[i]);
    bool_type = type_or_null(numpy, "bool_");
    // The negative probe has its high bytes set and 1 has them clear, so a value of another width
    // or place would not match both.
    if (integer_types[0] && reads_back(integer_types[0], -1234567) && reads_back(integer_types[0], 1)) {
        int64_type = integer_types[0];
        // The scalar type of an element of numpy.asarray([0]).
        Ref zero = Ref::steal_or_null(Py_BuildValue("[i]", 0));
        Ref array = zero ? Ref::steal_or_null(PyObject_CallMethod(numpy, "asarray", "O", zero.get())) : Ref();
        Ref item = array ? Ref::steal_or_null(PySequence_GetItem(array.get(), 0)) : Ref();
        // False where numpy gives a plain Python int another type, as on platforms whose default
        // integer has 32 bits.
        int64_is_default = item && reinterpret_cast<PyObject*>(Py_TYPE(item.get())) == int64_type;
        PyErr_Clear();
    }
}

bool default_int_scalars() noexcept { return int64_is_default; }

// Needs int64_type to be set, which default_int_scalars() returning true guarantees. The value is
// written straight into the new object, without calling numpy's constructor.
Ref new_default_int(std::int64_t v) {
    auto* type = reinterpret_cast<PyTypeObject*>(int64_type);
    Ref scalar = Ref::steal(type->tp_alloc(type, 0));
    reinterpret_cast<Int64Scalar*>(scalar.get())->value = v;
    return scalar;
}

bool is_numpy_integer(PyObject* value) noexcept {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    for (PyObject* t : integer_types) {
        if (t != nullptr && t == type) return true;
    }
    return false;
}

// False means that the value is of no accepted type or does not fit a long; `out` may have been
// overwritten with -1 by then, so use it only on true.
bool integer_by_value(PyObject* value, long* out) {
    // numpy's scalar first: a monster's flags, read 15 times a step.
    if (int64_type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(value)) == int64_type) {
        const std::int64_t v = reinterpret_cast<Int64Scalar*>(value)->value;
        if (v < LONG_MIN || v > LONG_MAX) return false;
        *out = static_cast<long>(v);
        return true;
    }
    int overflow = 0;
    // bool is a subclass of int, which the exact check refuses, so it is let in by name: True
    // gives 1. Other subclasses are turned away.
    if (PyLong_CheckExact(value) || PyBool_Check(value)) {
        *out = PyLong_AsLongAndOverflow(value, &overflow);
        return !overflow;
    }
    if (!is_numpy_integer(value)) return false;
    Ref number = Ref::steal(PyNumber_Index(value));
    *out = PyLong_AsLongAndOverflow(number.get(), &overflow);
    return !overflow;
}

bool is_numpy_bool(PyObject* value) noexcept {
    return bool_type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(value)) == bool_type;
}

}  // namespace zoo
