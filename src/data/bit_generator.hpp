// numpy's legacy RandomState drawn from directly, through the C interface of its bit
// generator, giving exactly what its own choice() and random() give for one draw.
#pragma once

#include <cstdint>

#include "core/draw_rules.hpp"
#include "core/ref.hpp"

#include <numpy/random/bitgen.h>

namespace zoo {

// The C interface of a bit generator, which its "BitGenerator" capsule points to.
using BitGen = bitgen_t;

// Notes numpy's RandomState type, its choice and random as the type holds them, numpy's
// bit generator type, the lock types a bit generator may carry, and where a RandomState
// keeps the copy of its generator's C interface and lock that its own draws go through.
// Without them every draw is an ordinary call. Makes two RandomStates, which runs code.
void remember_random_state(PyObject* numpy) noexcept;
void forget_random_state() noexcept;

// Which of the two draws a function is meant to be.
enum class DrawKind { choice, random };

// The exact RandomState whose own `kind` method `function` is, bound to it; else null.
PyObject* genuine_state(PyObject* function, DrawKind kind) noexcept;

// Whether `obj` is an exact RandomState, whose attributes are its type's and never change.
bool is_exact_random_state(PyObject* obj) noexcept;

// Draws of one group (one animal's index, one monster, one hiding pass), made while nobody
// else holds the bit generator's lock, as numpy holds it for each of its own draws. At the
// first draw the lock is seen free (or, for a lock whose shape is unknown, taken without
// waiting), and it stays so until release(), which must come before anything that may run
// Python code: nobody takes a lock without the interpreter lock, which this thread keeps
// until then. A lock held elsewhere means the ordinary call. A group cannot be copied or
// moved: it ends, at the latest, with the function that made it, never held by a caller.
class DrawGroup {
public:
    DrawGroup() noexcept = default;
    DrawGroup(const DrawGroup&) = delete;
    DrawGroup& operator=(const DrawGroup&) = delete;
    ~DrawGroup() { release(); }

    // The bit generator that `state`, an exact RandomState, draws from, with its lock held
    // and the generator held until release(); null when the module cannot draw exactly as
    // the state would (the draw is then an ordinary call). Runs no Python code.
    BitGen* enter(PyObject* state);

    void release() noexcept {
        if (lock_) release_lock();
    }

    // Python code may have run since the group began: an ordinary call was made.
    bool ran_code() const noexcept { return ran_code_; }
    void note_code() noexcept {
        release();
        ran_code_ = true;
    }

private:
    ZOO_NOINLINE BitGen* enter_slow(PyObject* state);
    ZOO_NOINLINE void release_lock() noexcept;

    PyObject* state_ = nullptr;  // identity only, meaningful while the lock is held
    // Held only for the group: the state holds both as long as no code runs, so releasing
    // them frees nothing.
    Ref generator_;
    Ref lock_;
    BitGen* bits_ = nullptr;
    int lock_kind_ = 0;
    bool taken_ = false;  // lock_ was acquired (else only seen free)
    bool ran_code_ = false;
};

inline BitGen* DrawGroup::enter(PyObject* state) {
    // No code ran since the lock was taken, so the state still has this generator.
    if (lock_ && state == state_) return bits_;
    return enter_slow(state);
}

// RandomState.randint(0, n) as choice() draws it, for 1 <= n <= 2**32.
inline std::uint64_t bounded_index(BitGen* g, std::uint64_t n) {
    return masked_index(n, [g] { return g->next_uint32(g->state); });
}

}  // namespace zoo
