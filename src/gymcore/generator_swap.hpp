// Calls into zoo with an environment's own generator as zoo.np.random, one caller at a time.
//
// zoo draws through whatever zoo.np is bound to at each draw. For the length of one call
// an environment binds there a stand-in whose `random` is the environment's generator for
// the thread that made the call, and whatever zoo.np was bound to before for any other
// thread, so that a thread using zoo directly keeps drawing from its own source while the
// call lets go of the GIL. The old binding is put back afterwards, also when the call fails.
// A process-wide lock keeps two environments' calls from interleaving. It is re-entrant,
// for code that steps an environment from inside a call into zoo (a finaliser, say), and
// waits without the GIL.
#pragma once

#include "gymcore/ref.hpp"

namespace zoolab {

// Remembers zoo's module namespace and makes the stand-in; at module exec.
void init_generator_swap(PyObject* zoo_module);

// Holds the lock for its lifetime.
class GeneratorScope {
public:
    GeneratorScope();
    ~GeneratorScope();
    GeneratorScope(const GeneratorScope&) = delete;
    GeneratorScope& operator=(const GeneratorScope&) = delete;

    // world.action(label), drawing from `generator` (what zoo.np.random is during the call).
    Ref action(PyObject* world, PyObject* generator, PyObject* label);
};

}  // namespace zoolab
