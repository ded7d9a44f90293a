// Entries of a dict that nobody can see yet, gathered so that they go in all together after
// the draws instead of between them: the less code runs between two draws, the less of it
// the draws push out of the caches.
#pragma once

#include <array>
#include <utility>

#include "data/map_cache.hpp"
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

    // Whether adding an entry with this key only gathers it, running no Python code.
    bool adds_quietly(PyObject* key) const { return !dict_ && PyUnicode_CheckExact(key) && n_ < kRoom; }

    // The entries still waiting, in the order they were added, and how many there are; none
    // once the dict is made.
    const std::pair<Ref, Ref>* waiting(int* count) const {
        *count = dict_ ? 0 : n_;
        return waiting_.data();
    }

    // The dict, with everything added so far.
    Ref& dict() {
        if (!dict_) fill();
        return dict_;
    }

private:
    ZOO_NOINLINE void add_at_once(PyObject* key, PyObject* value) { dict_set(dict().get(), key, value); }

    ZOO_NOINLINE void fill() {
        if (standard_entries()) {
            PyObject* values[kStandardAttributes];
            for (int i = 0; i < kStandardAttributes; ++i) values[i] = waiting_[i].second.get();
            dict_ = standard_map(values);
            return;
        }
        dict_ = new_dict();
        for (int i = 0; i < n_; ++i) dict_set(dict_.get(), waiting_[i].first.get(), waiting_[i].second.get());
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
    int n_ = 0;
    Ref dict_;
};

}  // namespace zoo
