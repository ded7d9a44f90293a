// Batch: environments of the built-in zoo worlds stepped together on native state, each
// with its own generators, drawing as zoo draws from a RandomState; and World, what one of
// them reads from a zoo environment at reset.
#pragma once

#include <memory>

#include "gymcore/foundation.hpp"
#include "gymcore/world.hpp"

namespace zoolab {

// Makes the World and Batch types; at module exec. Adds them to `module`.
void init_batch(PyObject* module);

// read_world(world, monsters, attributes) -> World | None
PyObject* read_world_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

// The World that `object`, a World of read_world(), holds; TypeError for anything else.
std::shared_ptr<const World> world_of_object(PyObject* object);

}  // namespace zoolab
