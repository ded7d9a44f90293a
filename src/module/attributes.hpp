// Attribute access on the step path. Each helper gives exactly what the generic getattr,
// setattr or method call gives; for ordinary instances (generic attribute access, an
// instance dict) it does the type and dict look-ups itself, which costs a fraction of the
// general route.
#pragma once

#include "module/ref.hpp"

namespace zoo {

// obj.name
Ref read_attribute(PyObject* obj, PyObject* name);

// obj.name = value
void write_attribute(PyObject* obj, PyObject* name, PyObject* value);

// obj.name() and obj.name(arg). A method of this module that the instance does not shadow
// runs at once, without a bound method or an argument check.
Ref call_method(PyObject* obj, PyObject* name);
Ref call_method(PyObject* obj, PyObject* name, PyObject* arg);

// (a, b), a new tuple.
Ref pair(PyObject* a, PyObject* b);

}  // namespace zoo
