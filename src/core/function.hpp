// The method type of the module's classes: a function that binds like one written in a
// class body, called through vectorcall.
#pragma once

#include <array>

#include "core/names.hpp"

namespace zoo {

// A method body. `args` holds the instance and then every parameter, already checked
// and with defaults filled in; the pointers are borrowed for the duration of the call.
using MethodBody = Ref (*)(PyObject* const* args);

// One row of the method table: how a method is called and what it is called.
struct MethodSpec {
    const char* name;            // bare name, used in argument errors
    const char* qualname;        // "Class.method"
    const char* text_signature;  // for inspect.signature
    // Parameter names, the instance first. Members of `names`, so they are interned.
    std::array<PyObject * Names::*, 3> params;
    int n_params;                // including the instance
    int n_required;              // including the instance
    bool last_defaults_to_true;  // the one optional parameter in this module defaults to True
    MethodBody body;
};

// Makes the function type, for the functions made until release_function_type(); called
// from module initialisation.
void ready_function_type();
void release_function_type() noexcept;
void forget_function_type() noexcept;

// A new function object for `spec`, which must outlive it (the method table is static).
Ref make_function(const MethodSpec& spec);

// The method table row behind `obj` if it is one of these functions, else null.
const MethodSpec* function_spec(PyObject* obj) noexcept;

}  // namespace zoo
