// ZooData: the animal table, row conversion and the random draw of one animal.
#pragma once

#include "data/attribute_bits.hpp"
#include "core/attributes.hpp"
#include "data/bit_generator.hpp"
#include "core/ref.hpp"

namespace zoo {

// Position among 0, 2, 4, 5, 6 of the first count that `legs` equals (the interpreter's ==), or -1.
int leg_slot(PyObject* legs);

// A new list of six ints with a single 1 at `slot` (0 to 5).
Ref one_hot_legs(int slot);

// dict(zip(keys, values)) without the intermediate zip.
Ref zip_dict(PyObject* keys, PyObject* values);

// An animal as an animal source gives it: its name and its attribute map. A `shared` map
// is a remembered table map itself: it must only be read, and copied before it is handed
// out or stored. `bits` tells what the map holds, when that is known.
struct AnimalDraw {
    Ref name;
    Ref map;
    bool shared = false;
    AttributeBits bits;
    bool thinned = false;  // the map is the observation already, its hiding draws made
};

// What decides, right after the animal's draw, whether the environment hides attributes:
// a test of the environment's view that runs no code. Null `test`: it is not known then.
// The view is ended wherever code may run before the test.
struct HidesNow {
    bool (*test)(StepView& env) = nullptr;
    StepView* env = nullptr;

    void note_code() const noexcept {
        if (env) env->end();
    }
};

// data.sample(), unpacked, when data's sample is ZooData's own: the same draws and the same
// animal, without the tuple. The map may come back shared, or, when nothing ran code since
// the draw and `hides` said yes then, thinned already (its hiding draws made with the
// animal's). False, with nothing done, when data.sample is anything else.
bool draw_own_sample(PyObject* data, HidesNow hides, AnimalDraw* out);

// The hiding draws of a map that holds every standard attribute in its place with the
// interpreter's own 0 and 1 (`held` tells which): what walking it would read is known
// without reading it. Null, with nothing drawn, when the draws cannot be made here.
Ref hide_standard(const AttributeBits& held, AttributeBits* bits, DrawGroup& group);

// Adds attributes, __init__, _convert and sample to the class namespace, in that order.
void fill_zoo_data_namespace(PyObject* ns);

}  // namespace zoo
