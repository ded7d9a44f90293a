// Attribute access on the step path. Each helper gives exactly what the generic getattr,
// setattr or method call gives, and remembers its look-ups for as long as they stay true.
#pragma once

#include "core/function.hpp"
#include "core/names.hpp"

namespace zoo {

// The attributes that a step reads, writes or calls, by their names: first the four of a
// ZooData, then those only an environment has.
enum class StepName {
    sample,
    _convert,
    attributes,
    _orig_data,
    Y,
    _last_x,
    _last_name,
    complete,
    _concept_def,
    concept,
    _observation,
    _sample_animal,
};

// obj.name
Ref read_attribute(PyObject* obj, StepName name);

// obj.name = value
void write_attribute(PyObject* obj, StepName name, PyObject* value);

// obj.name() and obj.name(arg). A method of this module that the instance does not shadow
// runs at once, without a bound method or an argument check.
Ref call_method(PyObject* obj, StepName name);
Ref call_method(PyObject* obj, StepName name, PyObject* arg);

// Whether obj.name is, right now, this module's method with this body: found on the type
// and not shadowed by the instance. Runs no code of the caller's.
bool runs_own(PyObject* obj, StepName name, MethodBody body);

// obj.name when it is a plain value that reading gives without running anything; null
// otherwise (the read itself is left to read_attribute). Only what is remembered already is
// looked at: nothing runs and nothing is allocated, so a draw group may be held meanwhile.
PyObject* peek_attribute(PyObject* obj, StepName name);
// peek_attribute for each of `count` names at once, into values[i]; false unless every one
// is such a plain value. Reads that follow each other with no code between can be one peek.
bool peek_attributes(PyObject* obj, const StepName* names, int count, PyObject** values);
// runs_own(obj, name, body) from what is remembered already, as quiet as peek_attribute.
bool remembers_own(PyObject* obj, StepName name, MethodBody body);

// (a, b), a new tuple.
Ref pair(PyObject* a, PyObject* b);

}  // namespace zoo
