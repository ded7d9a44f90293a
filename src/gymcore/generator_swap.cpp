// The process-wide lock, the two bindings of zoo.np, and the binding around one call.
#include "gymcore/generator_swap.hpp"

#include <pythread.h>

namespace zoolab {

namespace {

// All of it lives as long as the process, like the zoo module itself.
PyObject* zoo_namespace = nullptr;
PyObject* np_name = nullptr;
PyObject* random_name = nullptr;
PyObject* choice_name = nullptr;
PyObject* action_name = nullptr;
PyObject* stand_in = nullptr;
PyTypeObject* random_state_type = nullptr;
// The module bindings' __getattr__ functions: np's reads from module_outer, random's from
// the generator it is made for.
PyObject* np_getattr_function = nullptr;

// Re-entrant; owner, depth and everything below are only touched with the GIL held.
PyThread_type_lock lock = nullptr;
unsigned long owner = 0;
long depth = 0;
// While the lock is held: the generator of the stand-in's innermost call (borrowed from its
// Core, which the caller holds), and what zoo.np was bound to before the outermost call of
// each binding (owned by that call's binding; nullptr for none).
PyObject* current = nullptr;
PyObject* outer = nullptr;
PyObject* module_outer = nullptr;
long module_depth = 0;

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

// No other thread has a Python thread state, so none can run while a call lets go of the
// GIL, unless that call starts one. Reads only this thread's own state and the list's head.
// Both calls are in cpython/pystate.h, unchanged in 3.14 and 3.15.
bool only_thread() noexcept {
    PyThreadState* me = PyThreadState_Get();
    return PyThreadState_Next(me) == nullptr && PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)) == me;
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

PyObject* stand_in_repr(PyObject*) noexcept { return PyUnicode_FromString("<zoolab.gym generator binding>"); }

PyType_Slot stand_in_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(stand_in_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(stand_in_repr)},
    {Py_tp_doc, const_cast<char*>("What zoo.np is bound to while a zoolab.gym environment runs.")},
    {0, nullptr},
};

PyType_Spec stand_in_spec = {
    "zoolab._fast.GeneratorBinding", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, stand_in_slots,
};

// The modules' __getattr__: names they do not hold are read from what they stand in for.
PyObject* forward(PyObject* to, PyObject* module_name, PyObject* name) {
    if (to == nullptr) {
        PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", module_name, name);
        return nullptr;
    }
    Ref keep = Ref::borrow(to);  // the lookup may run code that rebinds
    return PyObject_GetAttr(keep.get(), name);
}

PyObject* np_getattr(PyObject*, PyObject* name) noexcept { return forward(module_outer, np_name, name); }

PyObject* random_getattr(PyObject* generator, PyObject* name) noexcept { return forward(generator, random_name, name); }

PyMethodDef np_getattr_def = {"__getattr__", np_getattr, METH_O,
                              "Reads a name from the binding of zoo.np that this module replaced."};
PyMethodDef random_getattr_def = {"__getattr__", random_getattr, METH_O,
                                  "Reads a name from the generator that this module stands for."};

// Puts `slot` (what `mine` replaced) back as zoo.np where `mine` is still bound there
// (something bound meanwhile stays), then makes `slot` what it was before, `saved`.
void unbind(PyObject* mine, PyObject*& slot, PyObject* saved) noexcept {
    PyObject* was = slot;
    PyObject* now = PyDict_GetItemWithError(zoo_namespace, np_name);
    if (now == mine) {
        const int status = was ? PyDict_SetItem(zoo_namespace, np_name, was) : PyDict_DelItem(zoo_namespace, np_name);
        if (status < 0) PyErr_WriteUnraisable(zoo_namespace);
    } else if (now == nullptr && PyErr_Occurred()) {
        PyErr_WriteUnraisable(zoo_namespace);
    }
    slot = saved;
    Py_XDECREF(was);  // last: its release may run code
}

// Binds `binding` as zoo.np unless it is bound already; returns what was bound before (owned,
// possibly null) in `was`, and whether it bound.
bool bind(PyObject* binding, PyObject*& was) {
    PyObject* now = PyDict_GetItemWithError(zoo_namespace, np_name);
    if (now == nullptr && PyErr_Occurred()) throw PythonError{};
    if (now == binding) return false;  // an inner call finds it in place
    Ref keep = Ref::borrow(now);
    dict_set(zoo_namespace, np_name, binding);
    was = keep.release();
    return true;
}

// Binds the stand-in as zoo.np for the outermost call, and `generator` as its `random`;
// undone by the destructor, in reverse order.
class StandInBinding {
public:
    explicit StandInBinding(PyObject* generator) : previous_(current) {
        PyObject* was = nullptr;
        if (bind(stand_in, was)) {
            saved_outer_ = outer;
            outer = was;
            bound_ = true;
        }
        current = generator;
    }
    ~StandInBinding() {
        current = previous_;
        if (!bound_) return;
        ErrorStash stash;  // a failure of the call wins over any of the restore
        unbind(stand_in, outer, saved_outer_);
    }
    StandInBinding(const StandInBinding&) = delete;
    StandInBinding& operator=(const StandInBinding&) = delete;

private:
    PyObject* previous_;
    bool bound_ = false;
    PyObject* saved_outer_ = nullptr;
};

// Binds a Core's own module as zoo.np for a call. The binding that the outermost of them
// replaced is where the modules read any other name.
class ModuleBinding {
public:
    explicit ModuleBinding(PyObject* module) : module_(module) {
        bound_ = bind(module, was_);
        if (bound_ && module_depth == 0) {
            outermost_ = true;
            module_outer = was_;
        }
        ++module_depth;
    }
    ~ModuleBinding() {
        --module_depth;
        if (!bound_) return;
        ErrorStash stash;  // a failure of the call wins over any of the restore
        if (outermost_) module_outer = nullptr;
        unbind(module_, was_, nullptr);
    }
    ModuleBinding(const ModuleBinding&) = delete;
    ModuleBinding& operator=(const ModuleBinding&) = delete;

private:
    PyObject* module_;
    PyObject* was_ = nullptr;  // owned
    bool bound_ = false;
    bool outermost_ = false;
};

Ref new_module(const char* name, PyObject* getattr) {
    Ref module = Ref::steal(PyModule_New(name));
    require_status(PyModule_AddObjectRef(module.get(), "__getattr__", getattr));
    return module;
}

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
    choice_name = require(PyUnicode_InternFromString("choice"));
    action_name = require(PyUnicode_InternFromString("action"));
    PyObject* type = require(PyType_FromSpec(&stand_in_spec));
    stand_in = require(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    Ref numpy_random = Ref::steal(PyImport_ImportModule("numpy.random"));
    Ref random_state = Ref::steal(PyObject_GetAttrString(numpy_random.get(), "RandomState"));
    if (PyType_Check(random_state.get())) {
        random_state_type = reinterpret_cast<PyTypeObject*>(random_state.release());
    }
    np_getattr_function = require(PyCFunction_New(&np_getattr_def, nullptr));
    zoo_namespace = PyModule_GetDict(zoo_module);
    Py_INCREF(zoo_namespace);
}

Ref generator_binding(PyObject* generator) {
    if (random_state_type == nullptr || !Py_IS_TYPE(generator, random_state_type)) return Ref();
    // An exact RandomState's methods are its type's, which runs no Python code to bind them.
    Ref random = Ref::steal(PyObject_GetAttr(generator, random_name));
    Ref choice = Ref::steal(PyObject_GetAttr(generator, choice_name));
    Ref getattr = Ref::steal(PyCFunction_New(&random_getattr_def, generator));
    Ref random_module = new_module("zoolab._fast.np.random", getattr.get());
    require_status(PyModule_AddObjectRef(random_module.get(), "random", random.get()));
    require_status(PyModule_AddObjectRef(random_module.get(), "choice", choice.get()));
    Ref np_module = new_module("zoolab._fast.np", np_getattr_function);
    require_status(PyModule_AddObjectRef(np_module.get(), "random", random_module.get()));
    return np_module;
}

GeneratorScope::GeneratorScope() { acquire(); }

GeneratorScope::~GeneratorScope() { release(); }

namespace {

Ref call_action(PyObject* world, PyObject* label) {
    PyObject* args[2] = {world, label};
    return Ref::steal(PyObject_VectorcallMethod(action_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

Ref GeneratorScope::action(PyObject* world, PyObject* generator, PyObject* module, PyObject* label) {
    if (module != nullptr && only_thread()) {
        ModuleBinding binding(module);
        return call_action(world, label);
    }
    StandInBinding binding(generator);
    return call_action(world, label);
}

}  // namespace zoolab
