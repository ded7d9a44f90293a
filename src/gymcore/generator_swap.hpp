// Calls into zoo with an environment's own generator behind zoo.np.random, one caller at a time.
//
// zoo draws through whatever zoo.np is bound to at each draw. For the length of one call an
// environment binds there one of two things, and puts the old binding back afterwards, also
// when the call fails:
//
// - While the calling thread is the process's only Python thread, and the generator is an
//   exact numpy.random.RandomState: a plain module whose `random` is a plain module holding
//   the generator's own `choice` and `random`. zoo remembers draw functions found through
//   plain modules and draws from such a generator natively, so a step's draws cost what
//   they cost on numpy's global generator. Each environment's Core keeps its own pair.
// - Otherwise a stand-in whose `random` is the generator for the thread that made the call,
//   and whatever zoo.np was bound to before for any other thread, so that a thread using zoo
//   directly keeps drawing from its own source while the call lets go of the GIL. zoo draws
//   through it natively too, but looks the names up at every draw.
//
// Both read any other attribute from the binding they replaced (the generator, for the
// module that stands for np.random). A process-wide lock keeps two environments' calls from
// interleaving. It is re-entrant, for code that steps an environment from inside a call into
// zoo (a finaliser, say), and waits without the GIL.
#pragma once

#include "gymcore/foundation.hpp"

namespace zoolab {

// Remembers zoo's module namespace and makes the bindings; at module exec.
void init_generator_swap(PyObject* zoo_module);

// The module binding of `generator` when it is an exact RandomState: a plain module whose
// `random` is a plain module holding the generator's own `random` and `choice`. An empty
// Ref for any other generator, which is always bound through the stand-in.
Ref generator_binding(PyObject* generator);

// Holds the lock for its lifetime.
class GeneratorScope {
public:
    GeneratorScope();
    ~GeneratorScope();
    GeneratorScope(const GeneratorScope&) = delete;
    GeneratorScope& operator=(const GeneratorScope&) = delete;

    // world.action(label), drawing from `generator`, whose generator_binding() is `module`
    // (or null).
    Ref action(PyObject* world, PyObject* generator, PyObject* module, PyObject* label);
};

}  // namespace zoolab
