// The module's only source of randomness: numpy's global generator, looked up afresh per
// draw so that a caller can substitute zoo.np.
#include "data/random_source.hpp"

#include "module/names.hpp"
#include "module/namespace.hpp"

namespace zoo {

namespace {

// obj.name. For a plain module and a name that the module type itself does not define,
// getattr finds exactly the namespace entry, so read that straight away; anything else
// takes the general route.
Ref attribute(PyObject* obj, PyObject* name) {
    if (PyModule_CheckExact(obj)) {
        if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), name)) {
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) throw PythonError{};
    }
    return getattr(obj, name);
}

// np.random.<name>(*args): every name looked up afresh, at the moment of the draw.
Ref draw(PyObject* name, PyObject* const* args, size_t nargs) {
    Ref np = module_global(names.np);
    Ref random = attribute(np.get(), names.random);
    if (PyModule_CheckExact(random.get())) {
        Ref function = attribute(random.get(), name);
        return Ref::steal(PyObject_Vectorcall(function.get(), args, nargs, nullptr));
    }
    // Any other object: a method call, which binds through its type as usual.
    PyObject* with_self[2] = {random.get(), nargs ? args[0] : nullptr};
    return Ref::steal(PyObject_VectorcallMethod(name, with_self, nargs + 1, nullptr));
}

}  // namespace

Ref draw_choice(PyObject* population) { return draw(names.choice, &population, 1); }

Ref draw_random() { return draw(names.random, nullptr, 0); }

bool keeps(PyObject* draw) {
    if (PyFloat_CheckExact(draw)) return PyFloat_AS_DOUBLE(draw) < 0.5;
    Ref below = Ref::steal(PyObject_RichCompare(draw, names.half, Py_LT));
    return truth(below.get());
}

}  // namespace zoo
