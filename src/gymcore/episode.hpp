// One environment's episode on native state: what it shows, how it draws the next animal
// as zoo draws it from a RandomState, and how it scores an answer as zoo scores it.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "gymcore/streams.hpp"
#include "gymcore/world.hpp"

namespace zoolab {

// How an environment's episode stands.
enum Outcome : std::int8_t { kNotStarted = -2, kStarted = 1, kRight = 0, kWrong = -1 };

struct Slot {
    Bits shown = 0;            // the attributes shown
    Bits x = 0;                // their values (0 where hidden)
    std::uint32_t animal = 0;  // the table's row, or the monster's attributes before hiding
    std::int8_t outcome = kNotStarted;
    bool repeated = false;   // shown again after a wrong answer
    bool autoreset = false;  // the next step resets it
    bool seeded = false;     // np_random exists
    std::int64_t steps = 0;  // of this episode
};

struct Streams {
    Mt19937 animals;  // the RandomState zoo draws from
    Pcg64 seeds;      // np_random, which seeds it at each reset
};

static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_copyable_v<Streams>,
              "a Batch's state is copied as bytes");

// Every environment of a Batch.
struct State {
    std::vector<Slot> slots;
    std::vector<Streams> streams;
    std::vector<std::shared_ptr<const World>> worlds;  // each environment's
};

// A fresh animal for `slot`, drawn as zoo draws it: a row of the table (one choice of its
// length) or a monster (twelve flags, a leg count of five, three flags), then, when the
// world hides, one random() per attribute, kept below kShownBelow.
inline void draw(const World& world, Mt19937& random, Slot& slot) {
    Bits x = 0;
    if (world.monsters) {
        x = random.next_low_bits(12);
        x |= Bits{1} << (12 + random.below(5));
        x |= random.next_low_bits(kAttributeCount - 18) << 18;
        slot.animal = x;
    } else {
        slot.animal = static_cast<std::uint32_t>(random.below(world.rows.size()));
        x = world.rows[slot.animal];
    }
    // The 21 hiding draws read from the key's words at once, not tempered one by one.
    slot.shown = world.complete ? kEveryAttribute : random.next_below_half_flags(kAttributeCount);
    slot.x = x & slot.shown;
    slot.repeated = false;
}

// A new episode: the animal generator seeded from np_random (or with `direct`, the seed
// given), and the first animal shown.
inline void start(Slot& slot, Streams& streams, const World& world, std::uint32_t seed) {
    streams.animals.seed(seed);
    slot.steps = 0;
    slot.autoreset = false;
    draw(world, streams.animals, slot);
    slot.outcome = kStarted;
}

// What one answer gave.
struct Answer {
    bool correct;
    bool fresh;
};

// zoo's action: an empty observation takes either answer; a wrong one shows it again.
inline Answer answer(const World& world, Streams& streams, Slot& slot, int label) {
    const bool right = slot.shown == 0 || static_cast<int>(world.member(slot.shown, slot.x)) == label;
    if (right) {
        draw(world, streams.animals, slot);
    } else {
        slot.repeated = true;
    }
    slot.outcome = right ? kRight : kWrong;
    ++slot.steps;
    return {right, right};
}

}  // namespace zoolab
