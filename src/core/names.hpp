// Interned names and constant objects, made once when the module is initialised.
#pragma once

#include "core/ref.hpp"

namespace zoo {

// Identifier-like strings: attribute, method and parameter names. Interned so that
// attribute look-ups hit the fast identity path of dict look-up.
// clang-format off: a list, laid out by hand
#define ZOO_INTERNED_NAMES(X)                                                        \
    X(np) X(ZooData) X(Zoo) X(MonsterZoo) X(random) X(choice) X(_orig_data)           \
    X(attributes) X(_convert) X(sample) X(_concept_def) X(keys) X(concepts)           \
    X(concept) X(complete) X(Y) X(_last_x) X(_last_name) X(items) X(_observation)     \
    X(_sample_animal) X(__prepare__) X(__module__) X(__qualname__) X(__doc__)         \
    X(__init__) X(action) X(name) X(self) X(y) X(r) X(__test__)                       \
    X(_bit_generator) X(capsule) X(lock) X(acquire) X(release) X(RandomState)
// clang-format on

struct Names {
#define ZOO_DECLARE(n) PyObject* n = nullptr;
    ZOO_INTERNED_NAMES(ZOO_DECLARE)
#undef ZOO_DECLARE
    // Fixed texts and numbers.
    PyObject* module_name = nullptr;                // "zoo"
    PyObject* zoo_data_doc = nullptr;               // " from UCI repository "
    PyObject* known_concepts_are = nullptr;         // "Known concepts are "
    PyObject* unrecognized_action = nullptr;        // "Unrecognized action."
    PyObject* monster_prefix = nullptr;             // "monster_"
    PyObject* empty = nullptr;                      // ""
    PyObject* minus_one = nullptr;                  // -1
    PyObject* zero = nullptr;                       // 0, the interpreter's cached small int
    PyObject* one = nullptr;                        // 1, likewise
    PyObject* flag_values[2] = {nullptr, nullptr};  // zero and one again, as an array
    PyObject* half = nullptr;                       // kShownBelow
    PyObject* leg_counts = nullptr;                 // (0, 2, 4, 5, 6), the counts with a leg key of their own
    // The slices that take a raw row and the attribute list apart.
    PyObject* row_flags = nullptr;       // [1:13]
    PyObject* row_tail = nullptr;        // [14:-1]
    PyObject* leading_flags = nullptr;   // [:12]
    PyObject* leg_block = nullptr;       // [12:18]
    PyObject* trailing_flags = nullptr;  // [18:21]
    PyObject* row_legs = nullptr;        // 13
};

extern Names names;

// Fills `names`; on failure a Python error is set and PythonError thrown. The objects live
// for the rest of the process, like the module itself.
void make_names();

// Every object made here dropped without release, once the interpreter that held them has
// finalised; the next interpreter makes them afresh. So for each forget_* below.
void forget_names() noexcept;

inline PyObject* small_int(long v) {
    // Small ints are cached by the interpreter, so this never allocates for 0 and 1.
    return PyLong_FromLong(v);
}

}  // namespace zoo
