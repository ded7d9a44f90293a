// The module's only source of randomness: numpy's global generator, looked up afresh per
// draw so that a caller can substitute zoo.np.
#include "data/random_source.hpp"

#include <cstdint>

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

}  // namespace

namespace detail {

ResolvedDraw choice_cache, random_cache;

namespace {

// np.random.<name>(*args), looking every name up and remembering what it found.
Ref resolve_and_draw(ResolvedDraw& cache, PyObject* name, PyObject* const* args, size_t nargs) {
    Ref np = module_global(names.np);
    Ref random = attribute(np.get(), names.random);
    if (PyModule_CheckExact(random.get())) {
        Ref function = attribute(random.get(), name);
#ifdef ZOO_HAVE_DICT_VERSIONS
        PyObject* globals = module_namespace();
        PyObject* np_dict = PyModule_CheckExact(np.get()) ? PyModule_GetDict(np.get()) : nullptr;
        PyObject* random_dict = PyModule_GetDict(random.get());
        // Only what came straight out of the three namespaces may be remembered.
        if (np_dict != nullptr && PyDict_GetItemWithError(globals, names.np) == np.get() &&
            PyDict_GetItemWithError(np_dict, names.random) == random.get() &&
            PyDict_GetItemWithError(random_dict, name) == function.get()) {
            cache.remember(np.get(), random.get(), function.get());
            PyObject* dicts[3] = {globals, np_dict, random_dict};
            for (int i = 0; i < 3; ++i) {
                cache.dicts[i] = dicts[i];
                cache.versions[i] = dict_version(dicts[i]);
            }
        }
        if (PyErr_Occurred()) throw PythonError{};
#endif
        return Ref::steal(PyObject_Vectorcall(function.get(), args, nargs, nullptr));
    }
    // Any other object: a method call, which binds through its type as usual.
    PyObject* with_self[2] = {random.get(), nargs ? args[0] : nullptr};
    return Ref::steal(PyObject_VectorcallMethod(name, with_self, nargs + 1, nullptr));
}

}  // namespace

Ref choice_by_name(PyObject* population) {
    return resolve_and_draw(choice_cache, names.choice, &population, 1);
}

Ref random_by_name() { return resolve_and_draw(random_cache, names.random, nullptr, 0); }

bool keeps_by_comparing(PyObject* draw) {
    Ref below = Ref::steal(PyObject_RichCompare(draw, names.half, Py_LT));
    return truth(below.get());
}

}  // namespace detail

}  // namespace zoo
