// Maps of the standard attributes as bit sets, so that a concept test on a map the module
// made itself is two mask comparisons instead of a look-up per requirement.
#pragma once

#include <cstdint>

#include "data/map_cache.hpp"
#include "core/ref.hpp"

namespace zoo {

// A map holding only standard attributes (keys among the 21 names, values equal to 0 or 1
// as ints or numpy integers). Bit i stands for standard attribute i.
struct AttributeBits {
    std::uint32_t shown = 0;  // the map holds attribute i
    std::uint32_t ones = 0;   // ... with the value 1 (0 otherwise)
    bool known = false;       // false: nothing is known about the map
};

constexpr std::uint32_t kAllShown = (std::uint32_t{1} << kStandardAttributes) - 1;

// A standard attribute's value as its bit: 0 or 1 for an int, bool or numpy integer equal to
// 0 or 1; -1 for anything else.
int attribute_bit(PyObject* value);

// The full map of a table row with this code.
AttributeBits bits_of_row(RowCode code);

// Notes what `map`, just made, holds. The note lasts while the map stays unchanged: any
// change to a dict gives it a new version, never one given out before.
void note_map(PyObject* map, const AttributeBits& bits);

// What was noted for `map`, if it has not changed since; unknown bits otherwise.
AttributeBits noted_bits(PyObject* map);

// definition.items() <= map.items() for a map with these bits, when the definition is a
// plain dict whose test can be told from bits alone (str keys, int or numpy integer
// values). Sets *holds and returns true then; returns false, with nothing done, otherwise.
bool test_by_bits(PyObject* definition, const AttributeBits& bits, bool* holds);

}  // namespace zoo
