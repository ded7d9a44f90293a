// Calls into zoo with an environment's own generator bound as zoo.np, one caller at a time.
//
// zoo draws through whatever zoo.np is bound to at each draw, so an environment that owns
// its randomness binds its generator there for the length of one call and puts the old
// binding back afterwards, also when the call fails. The binding is a module global: a
// process-wide lock keeps two threads from interleaving their bindings. The lock is
// re-entrant, for code that steps an environment from inside a call into zoo (a signal
// handler, a finaliser), and waits without the GIL.
#pragma once

#include "gymcore/ref.hpp"

namespace zoolab {



// Remembers zoo's module namespace; at module exec.
void init_generator_swap(PyObject* zoo_module);

// Holds the lock for its lifetime.
class GeneratorScope {
public:
    GeneratorScope();
    ~GeneratorScope();
    GeneratorScope(const GeneratorScope&) = delete;
    GeneratorScope& operator=(const GeneratorScope&) = delete;

    // world.action(label) with `generator` bound as zoo.np during the call.
    Ref action(PyObject* world, PyObject* generator, PyObject* label);
};

}  // namespace zoolab
