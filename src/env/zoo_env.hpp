// Zoo: the concept environment (class attributes, set-up, observation, action).
#pragma once

#include "data/zoo_data.hpp"
#include "core/ref.hpp"

namespace zoo {

// Adds Y, the four concept definitions, _concept_def, _last_x, _last_name and the five
// methods to the class namespace, in that order.
void fill_zoo_namespace(PyObject* ns);

// Adds the monster animal source, MonsterZoo._sample_animal.
void fill_monster_zoo_namespace(PyObject* ns);
void forget_monster_slices() noexcept;

// Whether the environment hides attributes, as far as can be told without running code:
// its `complete` is a plain false value. Through a view of it, or checked.
bool surely_hidden(StepView& env);
bool surely_hidden(PyObject* env);

// self._sample_animal(), unpacked, when that is MonsterZoo's own: the same draws and the
// same monster, without the tuple; thinned already (`thinned` set) when the environment
// surely hides attributes right after the monster's draws. False, with nothing done,
// otherwise.
bool synthesize_own(StepView& self, AnimalDraw* out);

}  // namespace zoo
