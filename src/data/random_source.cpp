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

// A draw function found through plain modules (zoo.np and np.random), with the versions of
// the three namespaces it was found in. A dict's version changes with every change to that
// dict, so while all three are unchanged the same look-ups give the same function, and the
// per-draw look-ups reduce to three comparisons. (Interpreters without dict versions simply
// look up every time.)
// Holds its references in plain pointers on purpose: the caches live as long as the process
// and must not be released by static destructors after the interpreter has finalised.
struct ResolvedDraw {
    PyObject* np = nullptr;
    PyObject* random = nullptr;
    PyObject* function = nullptr;
    std::uint64_t versions[3] = {0, 0, 0};

    void remember(PyObject* np_, PyObject* random_, PyObject* function_) noexcept {
        Py_INCREF(np_);
        Py_INCREF(random_);
        Py_INCREF(function_);
        Py_XSETREF(np, np_);
        Py_XSETREF(random, random_);
        Py_XSETREF(function, function_);
    }
};

#if PY_VERSION_HEX < 0x030C0000
#define ZOO_HAVE_DICT_VERSIONS 1
std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

PyObject* resolved(const ResolvedDraw& cache) {
#ifdef ZOO_HAVE_DICT_VERSIONS
    if (cache.function && PyModule_CheckExact(cache.np) && PyModule_CheckExact(cache.random) &&
        dict_version(module_namespace()) == cache.versions[0] &&
        dict_version(PyModule_GetDict(cache.np)) == cache.versions[1] &&
        dict_version(PyModule_GetDict(cache.random)) == cache.versions[2]) {
        return cache.function;
    }
#else
    (void)cache;
#endif
    return nullptr;
}

// np.random.<name>(*args): every name looked up afresh, at the moment of the draw.
Ref draw(ResolvedDraw& cache, PyObject* name, PyObject* const* args, size_t nargs) {
    if (PyObject* function = resolved(cache)) {
        Ref keep = Ref::borrow(function);  // the call may rebind zoo.np and so drop the cache
        return Ref::steal(PyObject_Vectorcall(keep.get(), args, nargs, nullptr));
    }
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
            cache.versions[0] = dict_version(globals);
            cache.versions[1] = dict_version(np_dict);
            cache.versions[2] = dict_version(random_dict);
            cache.remember(np.get(), random.get(), function.get());
        }
        if (PyErr_Occurred()) throw PythonError{};
#endif
        return Ref::steal(PyObject_Vectorcall(function.get(), args, nargs, nullptr));
    }
    // Any other object: a method call, which binds through its type as usual.
    PyObject* with_self[2] = {random.get(), nargs ? args[0] : nullptr};
    return Ref::steal(PyObject_VectorcallMethod(name, with_self, nargs + 1, nullptr));
}

ResolvedDraw choice_cache, random_cache;

}  // namespace

Ref draw_choice(PyObject* population) { return draw(choice_cache, names.choice, &population, 1); }

Ref draw_random() { return draw(random_cache, names.random, nullptr, 0); }

bool keeps(PyObject* draw) {
    if (PyFloat_CheckExact(draw)) return PyFloat_AS_DOUBLE(draw) < 0.5;
    Ref below = Ref::steal(PyObject_RichCompare(draw, names.half, Py_LT));
    return truth(below.get());
}

}  // namespace zoo
