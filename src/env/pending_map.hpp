// Entries of a dict that nobody can see yet, gathered so that they go in all together after
// the draws instead of between them: the less code runs between two draws, the less of it
// the draws push out of the caches.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "data/attribute_bits.hpp"
#include "data/map_cache.hpp"
#include "core/numpy_types.hpp"
#include "core/ref.hpp"

namespace zoo {

class PendingMap {
public:
    // How many entries with str keys are gathered before the dict must be made.
    static constexpr int kRoom = 24;

    // dict[key] = value. Keys other than exact str, whose hashing may run code, and entries
    // beyond the room go in at once, after everything gathered before them.
    void add(PyObject* key, PyObject* value) {
        if (adds_quietly(key)) {
            waiting_[n_++] = {Ref::borrow(key), Ref::borrow(value)};
            return;
        }
        add_at_once(key, value);
    }

    // dict[key] = numpy's default integer of `value`. The scalar is made only when it is
    // asked for (value(), or the dict): nobody can see it before, nor tell when it was made.
    void add_default_int(PyObject* key, std::int64_t value) {
        if (adds_quietly(key)) {
            unmade_ |= std::uint32_t{1} << n_;
            numbers_[n_] = value;
            waiting_[n_++] = {Ref::borrow(key), Ref()};
            return;
        }
        add_at_once(key, new_default_int(value).get());
    }

    // Whether adding an entry with this key only gathers it, running no Python code.
    bool adds_quietly(PyObject* key) const { return !dict_ && PyUnicode_CheckExact(key) && n_ < kRoom; }

    // How many entries are still waiting; none once the dict is made. Entry i, in the order
    // added, is key(i) with value(i).
    int waiting() const { return dict_ ? 0 : n_; }
    PyObject* key(int i) const { return waiting_[i].first.get(); }
    // Its value, made now if it was not yet; held by the entry.
    PyObject* value(int i) {
        if (unmade_ >> i & 1u) {
            waiting_[i].second = new_default_int(numbers_[i]);
            unmade_ &= ~(std::uint32_t{1} << i);
        }
        return waiting_[i].second.get();
    }
    // attribute_bit(value(i)), without making it.
    int bit(int i) const {
        if (unmade_ >> i & 1u) return numbers_[i] == 0 ? 0 : numbers_[i] == 1 ? 1 : -1;
        return attribute_bit(waiting_[i].second.get());
    }

    // The dict, with everything added so far.
    Ref& dict() {
        if (!dict_) fill();
        return dict_;
    }

private:
    ZOO_NOINLINE void add_at_once(PyObject* key, PyObject* value) { dict_set(dict().get(), key, value); }

    ZOO_NOINLINE void fill() {
        for (int i = 0; i < n_; ++i) value(i);
        if (standard_entries()) {
            PyObject* values[kStandardAttributes];
            for (int i = 0; i < kStandardAttributes; ++i) values[i] = waiting_[i].second.get();
            dict_ = standard_map(values);
            return;
        }
        if constexpr (!kPresizedDicts) {
            dict_ = new_dict();
            for (int i = 0; i < n_; ++i) dict_set(dict_.get(), waiting_[i].first.get(), waiting_[i].second.get());
            return;
        }
        PyObject* keys[kRoom];
        PyObject* values[kRoom];
        for (int i = 0; i < n_; ++i) {
            keys[i] = waiting_[i].first.get();
            values[i] = waiting_[i].second.get();
        }
        dict_ = dict_of_str_items(keys, values, n_);
    }

    // The entries are the 21 standard names in their order (those of a monster).
    bool standard_entries() const {
        if (n_ != kStandardAttributes || standard_name(0) == nullptr) return false;
        for (int i = 0; i < kStandardAttributes; ++i) {
            if (waiting_[i].first.get() != standard_name(i)) return false;
        }
        return true;
    }

    std::array<std::pair<Ref, Ref>, kRoom> waiting_;
    std::array<std::int64_t, kRoom> numbers_;  // the values of the scalars not made yet
    std::uint32_t unmade_ = 0;                 // bit i: entry i's scalar is not made yet
    int n_ = 0;
    Ref dict_;
};

}  // namespace zoo
