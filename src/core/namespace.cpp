// The module namespace, read afresh on every use so that rebinding zoo.np or zoo.ZooData
// takes effect at once.
#include "core/namespace.hpp"

namespace zoo {

namespace {
PyObject* module_dict = nullptr;
}

void set_module_namespace(PyObject* dict) noexcept {
    // The new reference is taken before the old one is dropped, so setting the same dict again
    // cannot free it.
    Py_XINCREF(dict);
    Py_XSETREF(module_dict, dict);
}

void forget_module_namespace() noexcept { module_dict = nullptr; }

PyObject* module_namespace() noexcept { return module_dict; }

Ref module_global(PyObject* name, bool* in_namespace) {
    if (in_namespace) *in_namespace = false;
    if (module_dict != nullptr) {
        if (PyObject* value = PyDict_GetItemWithError(module_dict, name)) {
            if (in_namespace) *in_namespace = true;
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) throw PythonError{};
    }
    if (PyObject* builtins = PyEval_GetBuiltins()) {
        if (PyObject* value = PyDict_GetItemWithError(builtins, name)) return Ref::borrow(value);
        if (PyErr_Occurred()) throw PythonError{};
    }
    raise_error(PyExc_NameError, "name '%U' is not defined", name);
}

}  // namespace zoo
