// Look-ups in the module namespace at the moment of use, as a global name in the
// module's own code would be looked up.
#pragma once

#include "core/ref.hpp"

namespace zoo {

// Records the namespace of the initialised module (a strong reference, lasting for the life
// of the process).
void set_module_namespace(PyObject* dict) noexcept;
void forget_module_namespace() noexcept;

// The module namespace (borrowed), or nullptr before initialisation.
PyObject* module_namespace() noexcept;

// The value bound to `name` in the module namespace, else in builtins; NameError if neither.
// With `in_namespace`, also whether it was found in the module namespace itself.
Ref module_global(PyObject* name, bool* in_namespace = nullptr);

}  // namespace zoo
