// The one table type of remembered look-ups, and the one list of what is forgotten at exit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/ref.hpp"

namespace zoo {

// Everything remembered across steps: forget_all() empties it when the interpreter that it
// describes is gone. Each table puts itself on the list as it is made (at load, before any
// call), so that none can be left out.
class Forgettable {
public:
    Forgettable(const Forgettable&) = delete;
    Forgettable& operator=(const Forgettable&) = delete;

    static void forget_all() noexcept {
        for (Forgettable* t = first(); t != nullptr; t = t->next_) t->forget();
    }

protected:
    Forgettable() noexcept : next_(first()) { first() = this; }
    ~Forgettable() = default;
    virtual void forget() noexcept = 0;

private:
    static Forgettable*& first() noexcept {
        static Forgettable* head = nullptr;
        return head;
    }
    Forgettable* next_;
};

// Entries in 2**SetBits sets of `Ways`, a set found by a hash of an address (address_slot) or
// of a code. The one eviction rule: an entry goes where the entry of its own key is, else
// in a free way, else over the ways of its set in turn. Entries own nothing but what their
// type says; forgetting drops them without releasing anything (the interpreter is gone).
// Entry has `bool empty() const`.
template <typename Entry, int SetBits, int Ways>
class AddressTable final : public Forgettable {
public:
    using Set = std::array<Entry, Ways>;
    static constexpr std::size_t kSets = std::size_t{1} << SetBits;

    static std::size_t slot_of(const void* p) noexcept { return address_slot(p, SetBits); }

    Set& set(std::size_t k) noexcept { return sets_[k]; }

    // The entry of set k that is(entry) says describes the key, or null.
    template <typename Is>
    Entry* find(std::size_t k, Is is) noexcept {
        for (Entry& e : sets_[k]) {
            if (is(e)) return &e;
        }
        return nullptr;
    }

    // The entry to describe the key from now on, by the rule above.
    template <typename Is>
    Entry& place(std::size_t k, Is is) noexcept {
        if (Entry* e = find(k, is)) return *e;
        for (Entry& e : sets_[k]) {
            if (e.empty()) return e;
        }
        if constexpr (Ways == 1) {
            return sets_[k][0];
        } else {
            victims_[k] = static_cast<std::uint8_t>((victims_[k] + 1) % Ways);
            return sets_[k][victims_[k]];
        }
    }

private:
    void forget() noexcept override {
        for (Set& s : sets_) s.fill(Entry{});
        victims_.fill(0);
    }

    alignas(64) std::array<Set, kSets> sets_{};
    std::array<std::uint8_t, kSets> victims_{};
};

}  // namespace zoo
