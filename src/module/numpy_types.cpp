// numpy's scalar types, kept for fast type tests (never used to draw anything).
#include "module/numpy_types.hpp"

namespace zoo {

namespace {
// A slot stays null when numpy lacks that name or before remember_numpy_types has run; the tests
// below then simply fail to match.
PyObject* integer_types[3] = {nullptr, nullptr, nullptr};
PyObject* bool_type = nullptr;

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
}

bool is_numpy_integer(PyObject* value) noexcept {
    // Compares the exact type, so an instance of a subclass does not match.
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    for (PyObject* t : integer_types) {
        if (t != nullptr && t == type) return true;
    }
    return false;
}

// On overflow, the result is false with no Python exception set and *out holding -1: 2**63 does
// this where long has 64 bits. Read *out only after true.
bool plain_integer(PyObject* value, long* out) {
    int overflow = 0;
    // The exact check turns away int subclasses; bool is one, so it is let in by name and True
    // gives 1.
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
