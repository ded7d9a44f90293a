// What a step needs of a built-in zoo environment, read from it at reset: its animals as
// attribute bits with their names, its concept as two bit masks, and whether it hides.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gymcore/foundation.hpp"

namespace zoolab {

// Bit j stands for attribute j of zoo.ZooData.attributes; there are 21.
using Bits = std::uint32_t;
constexpr int kAttributeCount = 21;
constexpr Bits kEveryAttribute = (Bits{1} << kAttributeCount) - 1;

// Holds no Python object but the names (str), so it takes no part in garbage collection.
struct World {
    bool monsters = false;
    bool complete = true;
    Bits required = 0;           // the attributes that the concept names
    Bits values = 0;             // the values it requires of them
    bool unsatisfiable = false;  // it names a key no observation holds, or a value none has
    std::vector<Bits> rows;      // the table's animals (empty for monsters)
    std::vector<Ref> names;      // and their names

    // zoo's score of an observation: every requirement shown with the value required.
    bool member(Bits shown, Bits x) const {
        return !unsatisfiable && (shown & required) == required && (x & required) == values;
    }
};

// Reads `world`, a zoo.Zoo (a zoo.MonsterZoo with `monsters`) whose classes the caller has
// found to be zoo's own, over `attributes`, a tuple of the 21 attribute names in zoo's order.
// Null, with no error set, when it holds anything that the native step does not reproduce
// exactly (values of other types, rows of another shape, another attribute list): such a
// world takes the general path.
std::shared_ptr<const World> read_world(PyObject* world, bool monsters, PyObject* attributes);

// The attribute names, and their positions; at module exec.
void init_world();

// A World as plain values, and back (ValueError for values that no World holds): how a
// Batch's copy gets the worlds of its episodes.
Ref world_state(const World& world);
std::shared_ptr<const World> world_from_state(PyObject* state);

}  // namespace zoolab
