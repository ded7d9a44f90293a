// The function type behind every method of ZooData, Zoo and MonsterZoo.
#include "module/function.hpp"

#include <structmember.h>

#include "module/signature.hpp"

namespace zoo {

namespace {

// One Python object per method. Each instance carries its own vectorcall pointer, which the
// interpreter finds through the type's tp_vectorcall_offset.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not owned: it points at the caller's MethodSpec, which must outlive the function.
    const MethodSpec* spec;
    PyObject* name;      // str
    PyObject* qualname;  // str
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    const MethodSpec& spec = *reinterpret_cast<FunctionObject*>(self)->spec;
    // The raw count may carry a flag in its top bit; the macro strips it.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The hot path: every argument by position, none missing.
    if (kwnames == nullptr && nargs == spec.n_params) {
        return guarded([&] { return spec.body(args); });
    }
    // Room for three parameters, self included; a spec with more would need a larger array here.
    PyObject* bound[3];
    if (!bind_arguments(spec, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&] { return spec.body(bound); });
}

// Binds like a function of a class body: through an instance a bound method, through
// the class (obj is None or absent) the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    // The bound method puts `obj` in front of the arguments, so the body finds it at args[0].
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

void function_dealloc(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    // The type is static, so instances hold no reference to it that would have to be dropped here.
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_module(PyObject*, void*) noexcept {
    // A getter must return a new reference, and this str is shared.
    Py_INCREF(names.module_name);
    return names.module_name;
}

// inspect.signature reads this attribute for callables not written in Python.
PyObject* get_text_signature(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->spec->text_signature);
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static, like the module: one type for the life of the process. Filled in at start-up.
PyTypeObject function_type{};

}  // namespace

void ready_function_type() {
    PyTypeObject& t = function_type;
    // PyType_Ready sets this flag, so a second call changes nothing.
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    // The zero-initialised type starts with a count of 0; this gives it the one reference a static
    // type begins with.
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "zoo.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    // The method-descriptor flag lets the interpreter call obj.m(x) as m(obj, x) without making a
    // bound method. It demands that both ways give the same result, as function_descr_get ensures.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    require_status(PyType_Ready(&function_type));
}

// Needs ready_function_type() to have run. Both strings are made before the object, because
// PyObject_New leaves the fields unset and function_dealloc would read them if a string failed
// later.
Ref make_function(const MethodSpec& spec) {
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    auto* f = PyObject_New(FunctionObject, &function_type);
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(f));
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->name = name.release();
    f->qualname = qualname.release();
    return result;
}

const MethodSpec* function_spec(PyObject* obj) noexcept {
    // Comparing the exact type misses nothing, as the type lacks the flag that permits subclasses.
    // own_method relies on the null to tell foreign callables from this module's functions.
    if (Py_TYPE(obj) != &function_type) return nullptr;
    return reinterpret_cast<FunctionObject*>(obj)->spec;
}

}  // namespace zoo
