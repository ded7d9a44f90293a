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
    PyObject* np = nullptr;        // owned, like the two below
    PyObject* random = nullptr;
    PyObject* function = nullptr;
    // A bound method is called as its function with its instance first, as calling the
    // method does; both are held by the method, which never changes them.
    PyObject* callee = nullptr;
    PyObject* bound_self = nullptr;
    // The namespaces, held by zoo and the two modules above (a module keeps its dict).
    PyObject* dicts[3] = {nullptr, nullptr, nullptr};
    std::uint64_t versions[3] = {0, 0, 0};

    void remember(PyObject* np_, PyObject* random_, PyObject* function_) noexcept {
        Py_INCREF(np_);
        Py_INCREF(random_);
        Py_INCREF(function_);
        Py_XSETREF(np, np_);
        Py_XSETREF(random, random_);
        Py_XSETREF(function, function_);
        const bool method = Py_IS_TYPE(function, &PyMethod_Type);
        callee = method ? PyMethod_GET_FUNCTION(function) : function;
        bound_self = method ? PyMethod_GET_SELF(function) : nullptr;
    }
};

bool still_valid(const ResolvedDraw& cache) {
#ifdef ZOO_HAVE_DICT_VERSIONS
    // A module's class can be reassigned, to one that looks attributes up differently.
    return cache.function && Py_IS_TYPE(cache.np, &PyModule_Type) &&
           Py_IS_TYPE(cache.random, &PyModule_Type) &&
           dict_version(cache.dicts[0]) == cache.versions[0] &&
           dict_version(cache.dicts[1]) == cache.versions[1] &&
           dict_version(cache.dicts[2]) == cache.versions[2];
#else
    (void)cache;
    return false;
#endif
}

// The remembered function, called with `args` (room for one more in front of them).
Ref call_resolved(const ResolvedDraw& cache, PyObject** args, size_t nargs) {
    // The call may rebind zoo.np and so drop the cache: hold what it calls.
    Ref keep = Ref::borrow(cache.function);
    if (cache.bound_self) {
        args[-1] = cache.bound_self;
        return Ref::steal(PyObject_Vectorcall(cache.callee, args - 1, nargs + 1, nullptr));
    }
    return Ref::steal(PyObject_Vectorcall(cache.callee, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// np.random.<name>(*args), looking every name up and remembering what it found.
ZOO_NOINLINE Ref resolve_and_draw(ResolvedDraw& cache, PyObject* name, PyObject* const* args,
                                  size_t nargs) {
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

// np.random.<name>(*args): every name looked up afresh, at the moment of the draw. Kept
// small, as it runs between draws whose own code has pushed it out of the caches.
inline Ref draw(ResolvedDraw& cache, PyObject* name, PyObject* const* args, size_t nargs) {
    if (still_valid(cache)) {
        PyObject* room[2] = {nullptr, nargs ? args[0] : nullptr};  // nargs is 0 or 1
        return call_resolved(cache, room + 1, nargs);
    }
    return resolve_and_draw(cache, name, args, nargs);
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
