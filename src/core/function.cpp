// The function type behind every method of ZooData, Zoo and MonsterZoo.
#include "core/function.hpp"

#if PY_VERSION_HEX < 0x030C0000
// The member types' public names from 3.12 on; 3.11 has them only as below.
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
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

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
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
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);  // each instance holds its heap type
}

PyObject* get_text_signature(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(reinterpret_cast<FunctionObject*>(self)->spec->text_signature);
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A heap type, made by each interpreter that imports zoo and gone with it. Its dict gives
// every function __module__ ("zoo", from the type's name) and __doc__ (None).
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

PyType_Spec function_spec_of_type = {
    "zoo.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Held only while the module's functions are made: from then on the functions hold it, so
// that it goes when they go, at the latest when the interpreter finalises.
PyTypeObject* function_type = nullptr;

}  // namespace

void ready_function_type() {
    if (function_type != nullptr) return;
    function_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&function_spec_of_type)));
}

void release_function_type() noexcept { Py_CLEAR(function_type); }

void forget_function_type() noexcept { function_type = nullptr; }

Ref make_function(const MethodSpec& spec) {
    if (function_type == nullptr) {
        raise_error(PyExc_SystemError, "zoo: functions are made only while the module is made");
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    auto* f = PyObject_New(FunctionObject, function_type);
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(f));
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->name = name.release();
    f->qualname = qualname.release();
    return result;
}

// Known by its deallocator, which no other type has: no reference to the type is needed.
const MethodSpec* function_spec(PyObject* obj) noexcept {
    if (Py_TYPE(obj)->tp_dealloc != function_dealloc) return nullptr;
    return reinterpret_cast<FunctionObject*>(obj)->spec;
}

}  // namespace zoo
