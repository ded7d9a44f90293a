// numpy's legacy RandomState drawn from directly through its bit generator's C interface.
#include "data/bit_generator.hpp"

#include "core/names.hpp"

namespace zoo {

namespace {

// Held for the life of the process, like the module.
PyTypeObject* random_state_type = nullptr;
PyObject* own_methods[2] = {nullptr, nullptr};  // choice, random: the type's dict entries
// How the type gives an instance's _bit_generator, when that is a getset of its own: the
// type is immutable and its instances have no dict, so reading through it is the attribute.
PyGetSetDef* bit_generator_getset = nullptr;
PyTypeObject* lock_types[2] = {nullptr, nullptr};  // _thread.lock, _thread.RLock
PyObject* lock_acquire[2] = {nullptr, nullptr};     // their own acquire and release
PyObject* lock_release[2] = {nullptr, nullptr};
// Their acquire's own C function, when it takes its arguments as a tuple, and the tuple
// (False,) it is given: calling it directly skips making a tuple at every call, as calling
// the method would. Likewise their release's, taking no arguments. Null: the method is
// called.
PyCFunctionWithKeywords lock_acquire_direct[2] = {nullptr, nullptr};
PyCFunction lock_release_direct[2] = {nullptr, nullptr};
PyObject* not_blocking = nullptr;

// The bit generator last drawn from, with its C interface and its lock: both are fixed
// when a generator is made (read-only attributes of numpy's own type), so while the same
// generator is found they need not be read again. Held, so that its identity stays its own.
PyObject* known_generator = nullptr;
BitGen* known_bits = nullptr;
PyObject* known_lock = nullptr;  // held by the generator
int known_lock_kind = 0;         // which of lock_types

bool immutable(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE); }

// What the type holds under `name`, kept.
PyObject* own_method(PyObject* name) {
    PyObject* found = _PyType_Lookup(random_state_type, name);
    Py_XINCREF(found);
    return found;
}

// The C function of a lock type's method, a method descriptor of a static type, when it
// takes its arguments the way `flags` says; null otherwise.
template <typename Function>
Function direct_function(PyObject* method, int flags) {
    if (method == nullptr || !Py_IS_TYPE(method, &PyMethodDescr_Type)) return nullptr;
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method)->d_method;
    if ((def->ml_flags & ~METH_COEXIST) != flags) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(def->ml_meth));
}

// lock.acquire(False): the lock is of lock_types[kind], the type the descriptor is for.
PyObject* acquire_not_blocking(PyObject* lock, int kind) {
    if (PyCFunctionWithKeywords direct = lock_acquire_direct[kind]) return direct(lock, not_blocking, nullptr);
    PyObject* args[] = {lock, Py_False};
    return PyObject_Vectorcall(lock_acquire[kind], args, 2, nullptr);
}

// lock.release(), with a failure reported as unraisable: the group has nobody to tell.
void call_release(PyObject* lock, int kind) noexcept {
    PyObject* args[] = {lock};
    PyCFunction direct = lock_release_direct[kind];
    Ref done = Ref::steal_or_null(direct ? direct(lock, nullptr)
                                         : PyObject_Vectorcall(lock_release[kind], args, 1, nullptr));
    if (!done) PyErr_WriteUnraisable(lock);
}

}  // namespace

void forget_random_state() noexcept {
    random_state_type = nullptr;
    bit_generator_getset = nullptr;
    for (int i = 0; i < 2; ++i) {
        own_methods[i] = lock_acquire[i] = lock_release[i] = nullptr, lock_types[i] = nullptr;
        lock_acquire_direct[i] = nullptr;
        lock_release_direct[i] = nullptr;
    }
    not_blocking = nullptr;
    known_generator = known_lock = nullptr;
    known_bits = nullptr;
    known_lock_kind = 0;
}

void remember_random_state(PyObject*) noexcept {
    if (random_state_type != nullptr) return;
    Ref random = Ref::steal_or_null(PyImport_ImportModule("numpy.random"));
    Ref type = random ? Ref::steal_or_null(PyObject_GetAttr(random.get(), names.RandomState)) : Ref();
    Ref thread = Ref::steal_or_null(PyImport_ImportModule("_thread"));
    Ref lock = thread ? Ref::steal_or_null(PyObject_CallMethod(thread.get(), "allocate_lock", nullptr)) : Ref();
    Ref rlock = thread ? Ref::steal_or_null(PyObject_CallMethod(thread.get(), "RLock", nullptr)) : Ref();
    if (!type || !lock || !rlock || !PyType_Check(type.get())) {
        PyErr_Clear();
        return;
    }
    // Only a type whose methods nobody can replace is recognised by what it holds.
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    if (!immutable(t) || t->tp_dictoffset != 0) return;
    random_state_type = t;
    own_methods[0] = own_method(names.choice);
    own_methods[1] = own_method(names.random);
    PyObject* getset = _PyType_Lookup(t, names._bit_generator);
    if (getset && Py_IS_TYPE(getset, &PyGetSetDescr_Type)) {
        PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(getset)->d_getset;
        if (def->get) bit_generator_getset = def;
    }
    lock_types[0] = Py_TYPE(lock.get());
    lock_types[1] = Py_TYPE(rlock.get());
    for (int i = 0; i < 2; ++i) {
        // Static types of the interpreter's own: what they hold never changes.
        lock_acquire[i] = _PyType_Lookup(lock_types[i], names.acquire);
        lock_release[i] = _PyType_Lookup(lock_types[i], names.release);
        Py_XINCREF(lock_acquire[i]);
        Py_XINCREF(lock_release[i]);
        // 3.15's acquire is METH_FASTCALL | METH_KEYWORDS: there it is called as a method.
        lock_acquire_direct[i] = direct_function<PyCFunctionWithKeywords>(lock_acquire[i], METH_VARARGS | METH_KEYWORDS);
        lock_release_direct[i] = direct_function<PyCFunction>(lock_release[i], METH_NOARGS);
    }
    not_blocking = PyTuple_Pack(1, Py_False);  // kept
    if (not_blocking == nullptr) {
        PyErr_Clear();
        for (auto& direct : lock_acquire_direct) direct = nullptr;
    }
    Py_INCREF(type.release());  // kept, with the two lock types (static types)
}

bool is_exact_random_state(PyObject* obj) noexcept {
    return random_state_type != nullptr && Py_IS_TYPE(obj, random_state_type);
}

PyObject* genuine_state(PyObject* function, DrawKind kind) noexcept {
    PyObject* own = own_methods[static_cast<int>(kind)];
    if (own == nullptr) return nullptr;
    PyObject* self = nullptr;
    if (Py_IS_TYPE(function, &PyMethod_Type)) {
        // numpy 2: a Cython function in the type's dict, bound as a method.
        if (PyMethod_GET_FUNCTION(function) != own) return nullptr;
        self = PyMethod_GET_SELF(function);
    } else if (Py_IS_TYPE(function, &PyCFunction_Type) && Py_IS_TYPE(own, &PyMethodDescr_Type)) {
        // numpy 1: a method descriptor, bound as a builtin method sharing its definition.
        if (reinterpret_cast<PyCFunctionObject*>(function)->m_ml !=
            reinterpret_cast<PyMethodDescrObject*>(own)->d_method) {
            return nullptr;
        }
        self = PyCFunction_GET_SELF(function);
    } else {
        return nullptr;
    }
    return self != nullptr && is_exact_random_state(self) ? self : nullptr;
}

namespace {

// Makes the generator known_generator, with what it holds; false if it is not one of
// numpy's own with a C interface and a plain lock. Runs no Python code until the last
// line, which releases the generator known before.
bool know_generator(Ref generator) {
    // The generator's attributes are read through its type: a class of numpy's own (not a
    // heap type) runs no Python code for them, and keeps them for the generator's life.
    if (PyType_HasFeature(Py_TYPE(generator.get()), Py_TPFLAGS_HEAPTYPE)) return false;
    Ref capsule = Ref::steal_or_null(PyObject_GetAttr(generator.get(), names.capsule));
    Ref lock = capsule ? Ref::steal_or_null(PyObject_GetAttr(generator.get(), names.lock)) : Ref();
    if (!lock || !PyCapsule_IsValid(capsule.get(), "BitGenerator")) {
        PyErr_Clear();
        return false;
    }
    int kind = -1;
    for (int i = 0; i < 2; ++i) {
        if (Py_IS_TYPE(lock.get(), lock_types[i]) && lock_acquire[i] && lock_release[i]) kind = i;
    }
    if (kind < 0) return false;
    PyObject* replaced = known_generator;
    known_generator = generator.release();
    known_bits = static_cast<BitGen*>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
    known_lock = lock.get();
    known_lock_kind = kind;
    Py_XDECREF(replaced);
    return true;
}

}  // namespace

BitGen* DrawGroup::enter_slow(PyObject* state) {
    release();
    // state is an exact RandomState (see genuine_state).
    PyGetSetDef* getset = bit_generator_getset;
    Ref generator = getset ? Ref::steal(getset->get(state, getset->closure)) : getattr(state, names._bit_generator);
    if (generator.get() != known_generator && !know_generator(std::move(generator))) return nullptr;
    generator = Ref::borrow(known_generator);
    Ref lock = Ref::borrow(known_lock);
    const int kind = known_lock_kind;
    BitGen* bits = known_bits;
    Ref taken = Ref::steal_or_null(acquire_not_blocking(lock.get(), kind));
    if (!taken) {
        PyErr_Clear();
        return nullptr;
    }
    if (taken.get() != Py_True) return nullptr;  // held elsewhere
    state_ = state;
    generator_ = std::move(generator);
    lock_ = std::move(lock);
    lock_kind_ = kind;
    bits_ = bits;
    return bits_;
}

void DrawGroup::release_lock() noexcept {
    Ref lock = std::move(lock_);
    Ref generator = std::move(generator_);
    state_ = nullptr;
    bits_ = nullptr;
    // Left by unwinding, the group has an exception on its way out: the call must neither
    // see it nor replace it. Asking first keeps the usual exit free of fetch and restore.
    if (!PyErr_Occurred()) {
        call_release(lock.get(), lock_kind_);
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
    call_release(lock.get(), lock_kind_);
    PyErr_SetRaisedException(pending);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    call_release(lock.get(), lock_kind_);
    PyErr_Restore(type, value, traceback);
#endif
}

}  // namespace zoo
