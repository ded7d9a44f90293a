// The module's only source of randomness: numpy's global generator, looked up afresh per
// draw so that a caller can substitute zoo.np.
#include "data/random_source.hpp"

#include "module/names.hpp"
#include "module/namespace.hpp"

namespace zoo {

namespace {
Ref np_random() {
    Ref np = module_global(names.np);
    return getattr(np.get(), names.random);
}
}  // namespace

Ref draw_choice(PyObject* population) {
    Ref random = np_random();
    return call_method1(random.get(), names.choice, population);
}

Ref draw_random() {
    Ref random = np_random();
    return call_method0(random.get(), names.random);
}

bool keeps(PyObject* draw) {
    if (PyFloat_CheckExact(draw)) return PyFloat_AS_DOUBLE(draw) < 0.5;
    Ref below = Ref::steal(PyObject_RichCompare(draw, names.half, Py_LT));
    return truth(below.get());
}

}  // namespace zoo
