// Draws from numpy's process-wide generator, through whatever zoo.np is bound to now.
#pragma once

#include "module/ref.hpp"

namespace zoo {

// np.random.choice(population), with the one positional argument and nothing else.
Ref draw_choice(PyObject* population);

// np.random.random(), no arguments.
Ref draw_random();

// True when a draw keeps an attribute shown: strictly below one half.
bool keeps(PyObject* draw);

}  // namespace zoo
