// Change counters of dicts, for remembered look-ups that must hear of every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
// attributes inline is heard (3.13.0 stores those without telling the dict's watchers), and
// whether inline values lie as InlineValues says. Where stores are not heard, follow_dict()
// refuses such a dict, and follow_dict_checking_inline() follows it for a caller that checks
// an InlineSnapshot too. Such a dict is never given a table of its own: a freed instance
// releases such a table in the order its keys were set, inline values in their class's order.
void probe_dict_watching(PyObject* type_type);
void forget_dict_watching() noexcept;

// An instance's inline attributes (3.13): its capacity and count, its values by their key's
// place among its class's keys, then those places in the order the attributes were set.
// Read only where a probe at start-up saw this layout.
struct InlineValues {
    std::uint8_t capacity;
    std::uint8_t size;
    std::uint8_t embedded;
    std::uint8_t valid;
    PyObject* values[1];

    const std::uint8_t* set_order() const noexcept { return reinterpret_cast<const std::uint8_t*>(&values[capacity]); }
};

#if PY_VERSION_HEX >= 0x030D0000
// The inline attributes of an instance whose dict follow_dict() refuses (3.13.0), as they
// were when taken: which places of the class's keys hold a value, in the order they were
// set. While they are so, and the values at the places of the attributes remembered are
// the ones remembered, what the dict holds for them is unchanged; other stores are heard.
// Empty (nothing to check) for any other dict.
class InlineSnapshot {
public:
    static constexpr int kRoom = 16;  // attributes in the order kept

    // Takes the dict's inline attributes; false if they are more than the room or their
    // layout was not seen at start-up.
    bool take(PyObject* dict) noexcept;
    bool empty() const noexcept { return values_ == nullptr; }
    // The array taken, by identity: places are the same in one array.
    const void* array() const noexcept { return values_; }
    // The dict (not empty()) still keeps the same places set, in the same order.
    bool holds(PyObject* dict) const noexcept {
        const auto* v = reinterpret_cast<const InlineValues*>(reinterpret_cast<PyDictObject*>(dict)->ma_values);
        if (v != values_ || v->size != size_) return false;
        // Whole words of the order where the array has room for them, else byte by byte.
        const std::uint8_t* order = v->set_order();
        const int words = (size_ + 7) / 8;
        if (words * 8 <= v->capacity) {
            for (int w = 0; w < words; ++w) {
                std::uint64_t now = 0;
                std::memcpy(&now, order + std::ptrdiff_t{8} * w, 8);
                if (now != order_words_[w]) return false;
            }
            return true;
        }
        for (int i = 0; i < size_; ++i) {
            if (order[i] != reinterpret_cast<const std::uint8_t*>(order_words_)[i]) return false;
        }
        return true;
    }
    // The value at place i, as held now (after holds()), and where it is held.
    PyObject* value_at(int place) const noexcept { return values_->values[place]; }
    PyObject** slot_at(int place) const noexcept { return const_cast<PyObject**>(&values_->values[place]); }
    // The one place that holds `value`; -1 if none or several do.
    int place_of(PyObject* value) const noexcept;

private:
    const InlineValues* values_ = nullptr;
    int size_ = 0;
    std::uint64_t order_words_[kRoom / 8] = {};  // the order's bytes, then those after it
};
#else
// Before 3.13 every store is heard: nothing to check, and no room taken in an entry.
class InlineSnapshot {
public:
    bool take(PyObject*) noexcept { return true; }
    bool empty() const noexcept { return true; }
    const void* array() const noexcept { return nullptr; }
    bool holds(PyObject*) const noexcept { return true; }
    PyObject* value_at(int) const noexcept { return nullptr; }
    PyObject** slot_at(int) const noexcept { return nullptr; }
    int place_of(PyObject*) const noexcept { return -1; }
};
#endif

// Whether a change to `dict` is heard by nobody but this module: no other watcher watches
// it. Then its counter moved on (heard_here()) is all that telling the watchers does.
bool heard_only_here(PyObject* dict) noexcept;
void heard_here(PyObject* dict) noexcept;

// follow_dict() for a caller that checks an InlineSnapshot of the dict at every use: such a
// dict is followed too, where its layout was seen at start-up.
const std::uint64_t* follow_dict_checking_inline(PyObject* dict) noexcept;

// The number behind follow_dict(dict) as it is now, without starting to follow the dict;
// 0, which no followed dict ever shows, for one that is not followed.
#ifdef ZOO_HAVE_DICT_VERSIONS
inline std::uint64_t changes_of(PyObject* dict) noexcept { return dict_version(dict); }
#else
std::uint64_t changes_of(PyObject* dict) noexcept;
#endif

}  // namespace zoo
