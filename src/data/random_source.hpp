// Draws from numpy's process-wide generator, through whatever zoo.np is bound to now.
//
// Every name (zoo.np, np.random, its function) is looked up at the moment of the draw. The
// usual case, nothing rebound since the last draw, is inline: the draws run in loops whose
// own code the draws push out of the caches, so the less of it there is between two draws,
// the better.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/ref.hpp"

namespace zoo {

namespace detail {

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

inline bool still_valid(const ResolvedDraw& cache) {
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
inline Ref call_resolved(const ResolvedDraw& cache, PyObject** args, size_t nargs) {
    // The call may rebind zoo.np and so drop the cache: hold what it calls.
    Ref keep = Ref::borrow(cache.function);
    if (cache.bound_self) {
        args[-1] = cache.bound_self;
        return Ref::steal(PyObject_Vectorcall(cache.callee, args - 1, nargs + 1, nullptr));
    }
    return Ref::steal(PyObject_Vectorcall(cache.callee, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

extern ResolvedDraw choice_cache, random_cache;

// The draws by their names, looked up afresh; what is found is remembered when it can be.
ZOO_NOINLINE Ref choice_by_name(PyObject* population);
ZOO_NOINLINE Ref random_by_name();

ZOO_NOINLINE bool keeps_by_comparing(PyObject* draw);

}  // namespace detail

// np.random.choice(population), with the one positional argument and nothing else.
inline Ref draw_choice(PyObject* population) {
    if (detail::still_valid(detail::choice_cache)) {
        PyObject* room[2] = {nullptr, population};
        return detail::call_resolved(detail::choice_cache, room + 1, 1);
    }
    return detail::choice_by_name(population);
}

// np.random.random(), no arguments.
inline Ref draw_random() {
    if (detail::still_valid(detail::random_cache)) {
        PyObject* room[1] = {nullptr};
        return detail::call_resolved(detail::random_cache, room + 1, 0);
    }
    return detail::random_by_name();
}

// True when a draw keeps an attribute shown: strictly below one half.
inline bool keeps(PyObject* draw) {
    if (PyFloat_CheckExact(draw)) return PyFloat_AS_DOUBLE(draw) < 0.5;
    return detail::keeps_by_comparing(draw);
}

}  // namespace zoo
