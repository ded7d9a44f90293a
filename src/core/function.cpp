// The function type behind every method of ZooData, Zoo and MonsterZoo.
#include "core/function.hpp"

#if PY_VERSION_HEX < 0x030C0000
// The member types' public names from 3.12 on; 3.11 has them only as below.
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

#include "core/signature.hpp"

namespace zoo {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec* spec;
    PyObject* name;      // str
    PyObject* qualname;  // str
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    const MethodSpec& spec = *reinterpret_cast<FunctionObject*>(self)->spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The hot path: every argument by position, none missing.
    if (kwnames == nullptr && nargs == spec.n_params) {
        return guarded([&] { return spec.body(args); });
    }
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
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_module(PyObject*, void*) noexcept {
    Py_INCREF(names.module_name);
    return names.module_name;
}

PyObject* get_text_signature(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->spec->text_signature);
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type, as the interpreter's own function types are: its object header made as
// theirs is, the rest filled in here. Made afresh for each interpreter that imports zoo.
PyTypeObject fresh_function_type() noexcept {
    PyTypeObject t{};
    const PyVarObject header[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.ob_base = header[0];
    t.tp_name = "zoo.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}

PyTypeObject function_type = fresh_function_type();

}  // namespace

void ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) return;
    require_status(PyType_Ready(&function_type));
}

// What the type held (its dict, its MRO) went with the interpreter that readied it.
void forget_function_type() noexcept { function_type = fresh_function_type(); }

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
    if (Py_TYPE(obj) != &function_type) return nullptr;
    return reinterpret_cast<FunctionObject*>(obj)->spec;
}

}  // namespace zoo
