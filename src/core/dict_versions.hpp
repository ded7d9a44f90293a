// Change counters of dicts, for remembered look-ups that must hear of every change.
#pragma once

#include <cstdint>

#include "core/ref.hpp"

namespace zoo {

// Where a number lives that takes a value never seen before whenever `dict` changes, and
// stays readable for as long as the dict lives (from 3.12 for the life of the process).
// Up to 3.11 that is the dict's own version; from 3.12, whose dicts no longer keep one, a
// counter moved on by a dict watcher, whose cell another dict may take over later (the
// counter then moves on too). Null when the dict cannot be followed (no watcher to be had,
// or stores into it that go unheard: see below).
const std::uint64_t* follow_dict(PyObject* dict) noexcept;

// The guard of a remembered answer found in a dict: its counter and the count it showed at
// the moment it was followed. Following another dict later may take this one's cell, which
// then shows a new count: the answer no longer holds, and is looked for again.
struct Seen {
    const std::uint64_t* counter = nullptr;
    std::uint64_t count = 0;

    explicit operator bool() const noexcept { return counter != nullptr; }
    bool holds() const noexcept { return *counter == count; }
};

// follow_dict(dict) with its count read at once; empty when the dict cannot be followed.
inline Seen follow(PyObject* dict) noexcept {
    const std::uint64_t* counter = follow_dict(dict);
    return counter ? Seen{counter, *counter} : Seen{};
}

// Tries once at start-up, and may run code, whether a store into an instance that keeps its
// attributes inline is heard (3.13.0 stores those without telling the dict's watchers); where
// it is not, follow_dict() refuses such a dict rather than give it a table of its own: a
// freed instance releases such a table in the order its keys were set, inline values in
// their class's order of keys, and no test made now tells how later stores will go.
void probe_dict_watching(PyObject* type_type);
void forget_dict_watching() noexcept;

// The number behind follow_dict(dict) as it is now, without starting to follow the dict;
// 0, which no followed dict ever shows, for one that is not followed.
#ifdef ZOO_HAVE_DICT_VERSIONS
inline std::uint64_t changes_of(PyObject* dict) noexcept { return dict_version(dict); }
#else
std::uint64_t changes_of(PyObject* dict) noexcept;
#endif

}  // namespace zoo
