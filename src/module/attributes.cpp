// Direct attribute look-ups for ordinary instances; everything else takes the general route.
#include "module/attributes.hpp"

#include "module/function.hpp"

namespace zoo {

namespace {

// Only where the layout of instance dicts is known; elsewhere every helper is the plain call.
#if PY_VERSION_HEX < 0x030C0000
#define ZOO_DIRECT_ATTRIBUTES 1
#endif

#ifdef ZOO_DIRECT_ATTRIBUTES
bool generic_get(PyTypeObject* type) { return type->tp_getattro == PyObject_GenericGetAttr; }
bool generic_set(PyTypeObject* type) { return type->tp_setattro == PyObject_GenericSetAttr; }

bool is_data_descriptor(PyObject* descr) {
    return Py_TYPE(descr)->tp_descr_get != nullptr && Py_TYPE(descr)->tp_descr_set != nullptr;
}

// The slot of the instance dict, or null when the object has none that can be read here.
// For instances whose attributes still live inline this makes their dict once; that dict
// then holds them, as it would after the first read of obj.__dict__.
PyObject** dict_slot(PyObject* obj) { return _PyObject_GetDictPtr(obj); }
#endif

}  // namespace

Ref read_attribute(PyObject* obj, PyObject* name) {
#ifdef ZOO_DIRECT_ATTRIBUTES
    PyTypeObject* type = Py_TYPE(obj);
    if (generic_get(type)) {
        // Held across the dict look-up, which may run a key's __eq__.
        Ref descr = Ref::borrow(_PyType_Lookup(type, name));
        if (!descr || !is_data_descriptor(descr.get())) {
            if (PyObject** slot = dict_slot(obj)) {
                if (PyObject* dict = *slot) {
                    Ref keep = Ref::borrow(dict);
                    if (PyObject* value = PyDict_GetItemWithError(dict, name)) return Ref::borrow(value);
                    if (PyErr_Occurred()) throw PythonError{};
                }
                if (descr) {
                    descrgetfunc get = Py_TYPE(descr.get())->tp_descr_get;
                    if (get == nullptr) return descr;
                    return Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(type)));
                }
            }
        }
    }
#endif
    return getattr(obj, name);
}

void write_attribute(PyObject* obj, PyObject* name, PyObject* value) {
#ifdef ZOO_DIRECT_ATTRIBUTES
    PyTypeObject* type = Py_TYPE(obj);
    if (generic_set(type)) {
        PyObject* descr = _PyType_Lookup(type, name);
        if (descr == nullptr || Py_TYPE(descr)->tp_descr_set == nullptr) {
            if (PyObject** slot = dict_slot(obj)) {
                if (PyObject* dict = *slot) {
                    Ref keep = Ref::borrow(dict);
                    dict_set(dict, name, value);
                    return;
                }
            }
        }
    }
#endif
    setattr(obj, name, value);
}

namespace {

// The body of obj.name when it is this module's function, found on the type and not
// shadowed by the instance; null otherwise.
MethodBody own_method(PyObject* obj, PyObject* name, int n_params) {
#ifdef ZOO_DIRECT_ATTRIBUTES
    PyTypeObject* type = Py_TYPE(obj);
    if (!generic_get(type)) return nullptr;
    Ref descr = Ref::borrow(_PyType_Lookup(type, name));
    const MethodSpec* spec = descr ? function_spec(descr.get()) : nullptr;
    if (spec == nullptr || spec->n_params != n_params) return nullptr;
    PyObject** slot = dict_slot(obj);
    if (slot == nullptr) return nullptr;
    if (PyObject* dict = *slot) {
        Ref keep = Ref::borrow(dict);
        if (PyDict_GetItemWithError(dict, name) != nullptr) return nullptr;
        if (PyErr_Occurred()) throw PythonError{};
    }
    return spec->body;
#else
    (void)obj, (void)name, (void)n_params;
    return nullptr;
#endif
}

}  // namespace

Ref call_method(PyObject* obj, PyObject* name) {
    if (MethodBody body = own_method(obj, name, 1)) {
        PyObject* args[] = {obj};
        return body(args);
    }
    return call_method0(obj, name);
}

Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
    if (MethodBody body = own_method(obj, name, 2)) {
        PyObject* args[] = {obj, arg};
        return body(args);
    }
    return call_method1(obj, name, arg);
}

Ref pair(PyObject* a, PyObject* b) {
    Ref result = Ref::steal(PyTuple_New(2));
    Py_INCREF(a);
    Py_INCREF(b);
    PyTuple_SET_ITEM(result.get(), 0, a);
    PyTuple_SET_ITEM(result.get(), 1, b);
    return result;
}

}  // namespace zoo
