// Draws from numpy's process-wide generator, through whatever zoo.np is bound to now.
//
// Every name (zoo.np, np.random, its function) is looked up at the moment of the draw.
// When the function found is the genuine choice() or random() of an exact RandomState,
// the draw is made here on its bit generator, with exactly the value, type and generator
// state that the call gives; anything else is called. The usual case, nothing rebound
// since the last draw, is inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "data/bit_generator.hpp"
#include "data/map_cache.hpp"
#include "core/dict_versions.hpp"
#include "core/numpy_types.hpp"
#include "core/ref.hpp"

namespace zoo {

namespace detail {

// A draw function found through plain modules (zoo.np and np.random), with the change
// counters of the three namespaces it was found in: while all three are unchanged the same
// look-ups give the same function, and the per-draw look-ups reduce to three comparisons.
// Owns nothing: while zoo's namespace is unchanged it holds np, whose unchanged namespace
// holds np.random, whose unchanged namespace holds the function. So the pointers are read
// only in that order, each after the counter that vouches for it, and a rebinding frees
// what it replaced at the moment it would free it without the cache.
struct ResolvedDraw {
    PyObject* np = nullptr;
    PyObject* random = nullptr;
    PyObject* function = nullptr;
    // A bound method is called as its function with its instance first, as calling the
    // method does; both are held by the method, which never changes them.
    PyObject* callee = nullptr;
    PyObject* bound_self = nullptr;
    // The RandomState whose own method the function is, held by the function; or null.
    PyObject* native = nullptr;
    // The namespaces' counters: zoo's lives as long as the module; each later one as long
    // as the one before it is unchanged.
    const std::uint64_t* counters[3] = {nullptr, nullptr, nullptr};
    std::uint64_t seen[3] = {0, 0, 0};
};

inline bool still_valid(const ResolvedDraw& cache) {
    // A module's class can be reassigned, to one that looks attributes up differently.
    return kRememberLookups && cache.function && *cache.counters[0] == cache.seen[0] &&
           *cache.counters[1] == cache.seen[1] && *cache.counters[2] == cache.seen[2] &&
           Py_IS_TYPE(cache.np, &PyModule_Type) && Py_IS_TYPE(cache.random, &PyModule_Type);
}

// The remembered function, taken before its argument is made (making it may collect
// garbage, run code and so drop the cache), then called as the function or method it is.
class ResolvedCall {
public:
    explicit ResolvedCall(const ResolvedDraw& cache) noexcept
        : function_(Ref::borrow(cache.function)), callee_(cache.callee), self_(cache.bound_self) {}

    // The call with `args`, which has room for one more in front of it.
    Ref operator()(PyObject** args, size_t nargs) const {
        if (self_) {
            args[-1] = self_;
            return Ref::steal(PyObject_Vectorcall(callee_, args - 1, nargs + 1, nullptr));
        }
        return Ref::steal(PyObject_Vectorcall(callee_, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

private:
    Ref function_;  // holds the two below
    PyObject* callee_;
    PyObject* self_;
};

extern ResolvedDraw choice_cache, random_cache;

// What a choice() is drawn from: range(n), or a fresh list of the given ints. Either is made
// anew for each call, as a caller writing choice(range(n)) makes it; a native draw needs none.
struct Population {
    PyObject* const* items = nullptr;  // these exact ints; null: range(n)
    Py_ssize_t n = 0;
};

// The position choice(population) draws, drawn here on `state`'s bit generator; false when
// it cannot be. The scalar choice() gives is numpy's default integer of that position's
// value (of the range, or of the int there).
bool native_position(DrawGroup& group, PyObject* state, const Population& population, Py_ssize_t* position);
// choice(population) made here on `state`'s bit generator; an empty Ref when it cannot be.
Ref native_choice(DrawGroup& group, PyObject* state, const Population& population);
inline Ref native_random(DrawGroup& group, PyObject* state) {
    BitGen* g = group.enter(state);
    return g ? Ref::steal(PyFloat_FromDouble(g->next_double(g->state))) : Ref();
}

// function(range(n)), where `function` was found as np.random.choice: drawn here when it
// is a genuine state's own, the range then never made (nobody could see it).
Ref choice_through(PyObject* function, DrawGroup& group, Py_ssize_t n);

// The draws by their names, looked up afresh; what is found is remembered when it can be.
ZOO_NOINLINE Ref choice_by_name(DrawGroup& group, const Population& population);
ZOO_NOINLINE Ref random_by_name(DrawGroup& group);
// The remembered function called.
ZOO_NOINLINE Ref call_choice(DrawGroup& group, const Population& population);
ZOO_NOINLINE Ref call_random(DrawGroup& group);

ZOO_NOINLINE bool keeps_by_comparing(PyObject* draw);

}  // namespace detail

void forget_resolved_draws() noexcept;

// np.random.choice(population). Drawn here, only the position drawn is known: the scalar
// numpy would give (its default integer of that item's value) is made when asked for, as
// nobody can tell when it was made.
struct DrawnPosition {
    Ref object;  // what the call gave, unless it was drawn here
    Py_ssize_t position = 0;
};

inline DrawnPosition draw_position(DrawGroup& group, const detail::Population& population) {
    DrawnPosition drawn;
    if (detail::still_valid(detail::choice_cache)) {
        PyObject* state = detail::choice_cache.native;
        if (state && detail::native_position(group, state, population, &drawn.position)) return drawn;
        drawn.object = detail::call_choice(group, population);
    } else {
        drawn.object = detail::choice_by_name(group, population);
    }
    return drawn;
}

// np.random.choice(range(n)), its value known when it is an int or numpy integer.
struct DrawnIndex {
    Ref object;  // the index drawn, unless it was drawn here
    long value = 0;
    bool known = false;  // value is the index's value: an int or numpy integer, or drawn here

    Ref get() const { return object ? Ref::borrow(object.get()) : new_default_int(value); }
};

inline DrawnIndex draw_index(DrawGroup& group, Py_ssize_t n) {
    DrawnPosition drawn = draw_position(group, detail::Population{nullptr, n});
    DrawnIndex index;
    if (!drawn.object) {
        index.value = static_cast<long>(drawn.position);
        index.known = true;
        return index;
    }
    index.object = std::move(drawn.object);
    index.known = integer_by_value(index.object.get(), &index.value);
    return index;
}

// True when a draw keeps an attribute shown: strictly below one half.
inline bool keeps(PyObject* draw) {
    if (PyFloat_CheckExact(draw)) return PyFloat_AS_DOUBLE(draw) < kShownBelow;
    return detail::keeps_by_comparing(draw);
}

// The bit generator that np.random.random() is drawn from here, its lock now held by
// `group`, when the function found is the genuine one of an exact RandomState; else null.
// Until the group is released, every draw on it is exactly such a call, and no code runs.
inline BitGen* native_random_bits(DrawGroup& group) {
    if (!detail::still_valid(detail::random_cache)) return nullptr;
    PyObject* state = detail::random_cache.native;
    return state ? group.enter(state) : nullptr;
}

// The hiding draws of the 21 standard attributes on `g`, in order: bit i set where
// attribute i stays shown.
inline std::uint32_t draw_standard_kept(BitGen* g) {
    std::uint32_t kept = 0;
    for (int i = 0; i < kStandardAttributes; ++i) {
        if (g->next_double(g->state) < kShownBelow) kept |= std::uint32_t{1} << i;
    }
    return kept;
}

// np.random.random() < kShownBelow; a native draw makes no float, which nobody would see.
ZOO_ALWAYS_INLINE bool draw_keeps(DrawGroup& group) {
    if (detail::still_valid(detail::random_cache)) {
        if (PyObject* state = detail::random_cache.native) {
            if (BitGen* g = group.enter(state)) return g->next_double(g->state) < kShownBelow;
        }
        return keeps(detail::call_random(group).get());
    }
    return keeps(detail::random_by_name(group).get());
}

}  // namespace zoo
