// The process-wide lock, the stand-in bound as zoo.np, and the binding around one call.
#include "gymcore/generator_swap.hpp"

#include <pythread.h>

namespace zoolab {

namespace {

// All of it lives as long as the process, like the zoo module itself.
PyObject* zoo_namespace = nullptr;
PyObject* np_name = nullptr;
PyObject* random_name = nullptr;
PyObject* action_name = nullptr;
PyObject* stand_in = nullptr;

// Re-entrant; owner, depth and the two below are only touched with the GIL held.
PyThread_type_lock lock = nullptr;
unsigned long owner = 0;
long depth = 0;
// While the lock is held: the generator of the innermost call (borrowed from its Core,
// which the caller holds), and what zoo.np was bound to before the outermost call (owned;
// nullptr for no binding).
PyObject* current = nullptr;
PyObject* outer = nullptr;

void acquire() {
    const unsigned long me = PyThread_get_thread_ident();
    if (depth > 0 && owner == me) {
        ++depth;
        return;
    }
    if (!PyThread_acquire_lock(lock, NOWAIT_LOCK)) {
        // The holder may be waiting for the GIL: wait without it.
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    owner = me;
    depth = 1;
}

void release() noexcept {
    if (--depth == 0) {
        owner = 0;
        PyThread_release_lock(lock);
    }
}

// The stand-in's attributes: `random` is the current generator for the thread that holds
// the lock; everything else, and `random` for other threads, is read from the binding
// that the stand-in replaced.
PyObject* stand_in_getattro(PyObject* self, PyObject* name) noexcept {
    if (current != nullptr && depth > 0 && owner == PyThread_get_thread_ident() &&
        (name == random_name || (PyUnicode_Check(name) && PyUnicode_Compare(name, random_name) == 0))) {
        return Py_NewRef(current);
    }
    if (outer != nullptr) {
        Ref keep = Ref::borrow(outer);  // the lookup may run code that rebinds
        return PyObject_GetAttr(keep.get(), name);
    }
    return PyObject_GenericGetAttr(self, name);
}

PyObject* stand_in_repr(PyObject*) noexcept {
    return PyUnicode_FromString("<zoolab.gym generator binding>");
}

PyType_Slot stand_in_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(stand_in_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(stand_in_repr)},
    {Py_tp_doc, const_cast<char*>("What zoo.np is bound to while a zoolab.gym environment runs.")},
    {0, nullptr},
};

PyType_Spec stand_in_spec = {
    "zoolab._fast.GeneratorBinding",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT,
    stand_in_slots,
};

// Keeps a pending exception out of the way of the calls made while restoring.
class ErrorStash {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorStash() noexcept : error_(PyErr_GetRaisedException()) {}
    ~ErrorStash() {
        if (error_) PyErr_SetRaisedException(error_);
    }

private:
    PyObject* error_;
#else
    ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorStash() {
        if (type_) PyErr_Restore(type_, value_, traceback_);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

// Binds the stand-in as zoo.np for the outermost call, and `generator` as its `random`;
// undone by the Binding's destructor, in reverse order.
class Binding {
public:
    explicit Binding(PyObject* generator) : previous_(current) {
        PyObject* now = PyDict_GetItemWithError(zoo_namespace, np_name);
        if (now == nullptr && PyErr_Occurred()) throw PythonError{};
        if (now != stand_in) {  // the outermost call; an inner one finds the stand-in in place
            Ref was = Ref::borrow(now);
            dict_set(zoo_namespace, np_name, stand_in);
            saved_outer_ = outer;
            outer = was.release();
            bound_ = true;
        }
        current = generator;
    }
    ~Binding() {
        current = previous_;
        if (!bound_) return;
        ErrorStash stash;  // a failure of the call wins over any of the restore
        PyObject* now = PyDict_GetItemWithError(zoo_namespace, np_name);
        // Something bound meanwhile stays.
        if (now == stand_in) {
            const int status = outer ? PyDict_SetItem(zoo_namespace, np_name, outer)
                                     : PyDict_DelItem(zoo_namespace, np_name);
            if (status < 0) PyErr_WriteUnraisable(zoo_namespace);
        } else if (now == nullptr && PyErr_Occurred()) {
            PyErr_WriteUnraisable(zoo_namespace);
        }
        PyObject* old = outer;
        outer = saved_outer_;
        Py_XDECREF(old);  // last: its release may run code
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    PyObject* previous_;
    bool bound_ = false;
    PyObject* saved_outer_ = nullptr;
};

}  // namespace

void init_generator_swap(PyObject* zoo_module) {
    if (zoo_namespace != nullptr) return;
    lock = PyThread_allocate_lock();
    if (lock == nullptr) {
        PyErr_NoMemory();
        throw PythonError{};
    }
    np_name = require(PyUnicode_InternFromString("np"));
    random_name = require(PyUnicode_InternFromString("random"));
    action_name = require(PyUnicode_InternFromString("action"));
    PyObject* type = require(PyType_FromSpec(&stand_in_spec));
    stand_in = require(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    zoo_namespace = PyModule_GetDict(zoo_module);
    Py_INCREF(zoo_namespace);
}

GeneratorScope::GeneratorScope() { acquire(); }

GeneratorScope::~GeneratorScope() { release(); }

Ref GeneratorScope::action(PyObject* world, PyObject* generator, PyObject* label) {
    Binding binding(generator);
    PyObject* args[2] = {world, label};
    return Ref::steal(PyObject_VectorcallMethod(action_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace zoolab
