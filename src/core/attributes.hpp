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
// runs_own(obj, name, body) from what is remembered already, as quiet as peek_attribute.
bool remembers_own(PyObject* obj, StepName name, MethodBody body);

// The remembered step attributes of one object, checked once for a stretch of the step that
// runs no Python code: between two points where code can run nothing can change the object,
// its dict or its type (the interpreter lock is held and no bytecode runs), so one check
// vouches for every read of the stretch. The stretch ends at the first point where code can
// run: there the view is ended (`end()`), and the readers below end it themselves whenever
// they take the checked route, which may run code. An ended view, or one of an object whose
// look-ups are not remembered, answers nothing. A view is a local that cannot be copied.
class StepView {
public:
    // Checks obj's remembered look-ups, bringing them up to date when they are not; that may
    // run code (making the instance dict may collect garbage): `filled()` then says so, and
    // a view taken before must be ended.
    explicit StepView(PyObject* obj);
    StepView(const StepView&) = delete;
    StepView& operator=(const StepView&) = delete;

    PyObject* object() const noexcept { return obj_; }
    bool filled() const noexcept { return filled_; }
    void end() noexcept { entry_ = nullptr; }
    // The view taken again, as a new one is, where another stretch that runs no code begins
    // (code may have run since it was taken).
    void retake();
    // peek_attribute and remembers_own, from the check made when the view was taken (an
    // ended view checks again: neither runs code).
    PyObject* peek(StepName name) const noexcept;
    bool remembers_own(StepName name, MethodBody body) const noexcept;
    const void* entry_of() const noexcept { return entry_; }

private:
    PyObject* obj_;
    const void* entry_ = nullptr;
    bool filled_ = false;
};

// read_attribute, write_attribute and runs_own through a view: the remembered answer, or the
// checked route, which ends the view (a write ends it when releasing the replaced value may
// run code).
Ref read_attribute(StepView& view, StepName name);
void write_attribute(StepView& view, StepName name, PyObject* value);
bool runs_own(StepView& view, StepName name, MethodBody body);

// (a, b), a new tuple.
Ref pair(PyObject* a, PyObject* b);

}  // namespace zoo
