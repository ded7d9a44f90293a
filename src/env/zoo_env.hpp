// Zoo: the concept environment (class attributes, set-up, observation, action).
#pragma once

#include "module/ref.hpp"

namespace zoo {

// Adds Y, the four concept definitions, _concept_def, _last_x, _last_name and the five
// methods to the class namespace, in that order.
void fill_zoo_namespace(PyObject* ns);

// Adds the monster animal source, MonsterZoo._sample_animal.
void fill_monster_zoo_namespace(PyObject* ns);

}  // namespace zoo
