// numpy's legacy RandomState drawn from directly through its bit generator's C interface.
#include "data/bit_generator.hpp"

#include <cstring>

#include "core/error_stash.hpp"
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
PyObject* lock_acquire[2] = {nullptr, nullptr};    // their own acquire and release
PyObject* lock_release[2] = {nullptr, nullptr};
// Their acquire's own C function, when it takes its arguments as a tuple, and the tuple
// (False,) it is given: calling it directly skips making a tuple at every call, as calling
// the method would. Likewise their release's, taking no arguments. Null: the method is
// called.
PyCFunctionWithKeywords lock_acquire_direct[2] = {nullptr, nullptr};
PyCFunction lock_release_direct[2] = {nullptr, nullptr};
PyObject* not_blocking = nullptr;

// How a lock of each kind shows that it is held: the words of the object (after its
// reference count) that taking it changes, and their values while it is free. Found at
// start-up by taking a lock made for the purpose; none found: the lock is taken.
struct HeldShape {
    static constexpr int kMaxWords = 4;
    Py_ssize_t words[kMaxWords] = {};
    std::uintptr_t free_values[kMaxWords] = {};
    int n = 0;
};
HeldShape held_shapes[2];

std::uintptr_t word_at(PyObject* obj, Py_ssize_t i) {
    std::uintptr_t w;
    std::memcpy(&w, reinterpret_cast<const char*>(obj) + i * sizeof w, sizeof w);
    return w;
}

// Whether `lock`, of a kind whose shape is known, is held by anyone now.
bool seen_free(PyObject* lock, const HeldShape& shape) {
    for (int i = 0; i < shape.n; ++i) {
        if (word_at(lock, shape.words[i]) != shape.free_values[i]) return false;
    }
    return true;
}

// The shape of `lock`'s kind: the words that acquiring it changes and releasing it puts
// back, all of them within the object. Runs code (the lock's own methods).
HeldShape held_shape(PyObject* lock) {
    HeldShape shape;
    const Py_ssize_t words = Py_TYPE(lock)->tp_basicsize / static_cast<Py_ssize_t>(sizeof(std::uintptr_t));
    constexpr Py_ssize_t kMaxSize = 16;
    if (words > kMaxSize || Py_TYPE(lock)->tp_itemsize != 0) return shape;
    std::uintptr_t free_words[kMaxSize], held_words[kMaxSize];
    for (Py_ssize_t i = 1; i < words; ++i) free_words[i] = word_at(lock, i);
    Ref taken = Ref::steal_or_null(PyObject_CallMethod(lock, "acquire", nullptr));
    for (Py_ssize_t i = 1; i < words; ++i) held_words[i] = word_at(lock, i);
    Ref released = taken ? Ref::steal_or_null(PyObject_CallMethod(lock, "release", nullptr)) : Ref();
    if (!released) {
        PyErr_Clear();
        return shape;
    }
    HeldShape found;
    for (Py_ssize_t i = 1; i < words; ++i) {
        if (word_at(lock, i) != free_words[i]) return shape;  // not put back as it was
        if (held_words[i] == free_words[i]) continue;
        if (found.n == HeldShape::kMaxWords) return shape;
        found.words[found.n] = i;
        found.free_values[found.n++] = free_words[i];
    }
    return found;
}

// numpy's bit generator type, and its getter of a generator's capsule: a generator of a
// type of numpy's own (no heap type) derived from it gives its own C interface through it,
// which it keeps within itself, at the same place in every such generator: found at
// start-up, so that a draw reads it there rather than through the capsule.
PyTypeObject* bit_generator_type = nullptr;
PyGetSetDef* capsule_getset = nullptr;
Py_ssize_t bits_in_generator_at = 0;
// Where an exact RandomState keeps the copy of its generator's C interface that its draws
// go through, and the lock they take: found at start-up in two states made for the purpose.
// 0: not found, and every draw is an ordinary call.
Py_ssize_t own_bits_at = 0;
Py_ssize_t own_lock_at = 0;

bool immutable(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE); }

// What the type holds under `name`, lasting.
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
    Ref done =
        Ref::steal_or_null(direct ? direct(lock, nullptr) : PyObject_Vectorcall(lock_release[kind], args, 1, nullptr));
    if (!done) PyErr_WriteUnraisable(lock);
}

// The getter a type holds for `name`, when it holds a getset descriptor for it.
PyGetSetDef* getset_of(PyTypeObject* type, PyObject* name) {
    PyObject* found = _PyType_Lookup(type, name);
    if (found == nullptr || !Py_IS_TYPE(found, &PyGetSetDescr_Type)) return nullptr;
    PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset;
    return def->get ? def : nullptr;
}

bool genuine_generator(PyObject* generator) {
    return PyObject_TypeCheck(generator, bit_generator_type) &&
           !PyType_HasFeature(Py_TYPE(generator), Py_TPFLAGS_HEAPTYPE);
}

// The C interface a genuine bit generator gives through its capsule; null for any other
// object. Runs no code: the getter is numpy's own, reading what the generator holds.
BitGen* capsule_bits(PyObject* generator) {
    if (!genuine_generator(generator)) return nullptr;
    // The capsule is held by the generator, which outlives this: borrowed.
    Ref capsule = Ref::steal_or_null(capsule_getset->get(generator, capsule_getset->closure));
    if (!capsule || !PyCapsule_IsValid(capsule.get(), "BitGenerator")) {
        PyErr_Clear();
        return nullptr;
    }
    return static_cast<BitGen*>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
}

// The one place within `state`'s first `size` bytes, pointer-aligned, holding `n` bytes
// equal to `want`; 0 if there is none or more than one.
Py_ssize_t sole_place(PyObject* state, Py_ssize_t size, const void* want, std::size_t n) {
    Py_ssize_t found = 0;
    const char* base = reinterpret_cast<const char*>(state);
    for (Py_ssize_t at = sizeof(PyObject); at + static_cast<Py_ssize_t>(n) <= size; at += sizeof(void*)) {
        if (std::memcmp(base + at, want, n) != 0) continue;
        if (found) return 0;
        found = at;
    }
    return found;
}

// Where a RandomState made on `generator_type` keeps its copy of the generator's C
// interface and its lock; false if they are not each found exactly once.
bool find_own_copies(PyObject* random_state_class, PyObject* generator_type, Py_ssize_t* bits_at, Py_ssize_t* lock_at) {
    Ref generator = Ref::steal_or_null(PyObject_CallNoArgs(generator_type));
    Ref state = generator ? Ref::steal_or_null(PyObject_CallOneArg(random_state_class, generator.get())) : Ref();
    Ref lock = generator ? Ref::steal_or_null(PyObject_GetAttr(generator.get(), names.lock)) : Ref();
    if (!state || !lock || !Py_IS_TYPE(state.get(), random_state_type)) return false;
    BitGen* bits = capsule_bits(generator.get());
    if (bits == nullptr) return false;
    const Py_ssize_t in_generator = reinterpret_cast<char*>(bits) - reinterpret_cast<char*>(generator.get());
    if (in_generator < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
        in_generator + static_cast<Py_ssize_t>(sizeof(BitGen)) > bit_generator_type->tp_basicsize) {
        return false;
    }
    if (bits_in_generator_at != 0 && bits_in_generator_at != in_generator) return false;
    bits_in_generator_at = in_generator;
    const Py_ssize_t size = random_state_type->tp_basicsize;
    PyObject* lock_pointer = lock.get();
    *bits_at = sole_place(state.get(), size, bits, sizeof(BitGen));
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer itself is what is looked for
    *lock_at = sole_place(state.get(), size, static_cast<const void*>(&lock_pointer), sizeof lock_pointer);
    return *bits_at != 0 && *lock_at != 0;
}

// The copies `state` draws through: its generator's C interface and its lock.
const BitGen* own_bits(PyObject* state) {
    return reinterpret_cast<const BitGen*>(reinterpret_cast<const char*>(state) + own_bits_at);
}
PyObject* own_lock(PyObject* state) {
    PyObject* lock;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer itself is copied
    std::memcpy(static_cast<void*>(&lock), reinterpret_cast<const char*>(state) + own_lock_at, sizeof lock);
    return lock;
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
    held_shapes[0] = held_shapes[1] = HeldShape{};
    bit_generator_type = nullptr;
    capsule_getset = nullptr;
    bits_in_generator_at = 0;
    own_bits_at = own_lock_at = 0;
}

namespace {

// numpy's bit generator type and where a RandomState keeps its copies, told apart from two
// states on generators of two kinds, which must agree; otherwise nothing is drawn here.
void find_generator_layout(PyObject* random) noexcept {
    Ref module = Ref::steal_or_null(PyImport_ImportModule("numpy.random.bit_generator"));
    Ref base = module ? Ref::steal_or_null(PyObject_GetAttrString(module.get(), "BitGenerator")) : Ref();
    Ref first = Ref::steal_or_null(PyObject_GetAttrString(random, "MT19937"));
    Ref second = first ? Ref::steal_or_null(PyObject_GetAttrString(random, "PCG64")) : Ref();
    Ref state_class = Ref::borrow(reinterpret_cast<PyObject*>(random_state_type));
    if (!base || !second || !PyType_Check(base.get())) {
        PyErr_Clear();
        return;
    }
    auto* base_type = reinterpret_cast<PyTypeObject*>(base.get());
    capsule_getset = getset_of(base_type, names.capsule);
    if (capsule_getset == nullptr) return;
    bit_generator_type = base_type;
    Py_ssize_t bits_at[2] = {0, 0}, lock_at[2] = {0, 0};
    const bool found = find_own_copies(state_class.get(), first.get(), &bits_at[0], &lock_at[0]) &&
                       find_own_copies(state_class.get(), second.get(), &bits_at[1], &lock_at[1]);
    PyErr_Clear();
    if (!found || bits_at[0] != bits_at[1] || lock_at[0] != lock_at[1]) {
        bits_in_generator_at = 0;
        return;
    }
    own_bits_at = bits_at[0];
    own_lock_at = lock_at[0];
    Py_INCREF(base.release());  // lasting, like the RandomState type
}

}  // namespace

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
    bit_generator_getset = getset_of(t, names._bit_generator);
    lock_types[0] = Py_TYPE(lock.get());
    lock_types[1] = Py_TYPE(rlock.get());
    for (int i = 0; i < 2; ++i) {
        // Static types of the interpreter's own: what they hold never changes.
        lock_acquire[i] = _PyType_Lookup(lock_types[i], names.acquire);
        lock_release[i] = _PyType_Lookup(lock_types[i], names.release);
        Py_XINCREF(lock_acquire[i]);
        Py_XINCREF(lock_release[i]);
        // 3.15's acquire is METH_FASTCALL | METH_KEYWORDS: there it is called as a method.
        lock_acquire_direct[i] =
            direct_function<PyCFunctionWithKeywords>(lock_acquire[i], METH_VARARGS | METH_KEYWORDS);
        lock_release_direct[i] = direct_function<PyCFunction>(lock_release[i], METH_NOARGS);
    }
    held_shapes[0] = held_shape(lock.get());
    held_shapes[1] = held_shape(rlock.get());
    not_blocking = PyTuple_Pack(1, Py_False);  // lasting
    if (not_blocking == nullptr) {
        PyErr_Clear();
        for (auto& direct : lock_acquire_direct) direct = nullptr;
    }
    Py_INCREF(type.release());  // lasting, with the two lock types (static types)
    find_generator_layout(random.get());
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

BitGen* DrawGroup::enter_slow(PyObject* state) {
    release();
    if (own_bits_at == 0) return nullptr;
    // state is an exact RandomState (see genuine_state). Its draws go through the copies it
    // made of its generator's interface and lock; drawn here only while its _bit_generator
    // is a genuine generator whose interface is that copy (so it owns the state drawn on),
    // and with that lock. Releasing what is read here frees nothing: the state holds it.
    PyGetSetDef* getset = bit_generator_getset;
    Ref generator = getset ? Ref::steal(getset->get(state, getset->closure)) : getattr(state, names._bit_generator);
    if (!genuine_generator(generator.get())) return nullptr;
    auto* bits = reinterpret_cast<BitGen*>(reinterpret_cast<char*>(generator.get()) + bits_in_generator_at);
    if (std::memcmp(own_bits(state), bits, sizeof(BitGen)) != 0) return nullptr;
    PyObject* lock = own_lock(state);
    int kind = -1;
    for (int i = 0; i < 2; ++i) {
        if (Py_IS_TYPE(lock, lock_types[i]) && lock_acquire[i] && lock_release[i]) kind = i;
    }
    if (kind < 0) return nullptr;
    Ref held = Ref::borrow(lock);
    if (held_shapes[kind].n > 0) {
        // Seen free, it stays free until the group ends: taking a lock needs the interpreter
        // lock, which this thread keeps, running no code, until then.
        if (!seen_free(lock, held_shapes[kind])) return nullptr;  // held: the call waits
        taken_ = false;
    } else {
        Ref taken = Ref::steal_or_null(acquire_not_blocking(lock, kind));
        if (!taken) {
            PyErr_Clear();
            return nullptr;
        }
        if (taken.get() != Py_True) return nullptr;  // held elsewhere
        taken_ = true;
    }
    state_ = state;
    generator_ = std::move(generator);
    lock_ = std::move(held);
    lock_kind_ = kind;
    bits_ = bits;
    return bits_;
}

void DrawGroup::release_lock() noexcept {
    Ref lock = std::move(lock_);
    Ref generator = std::move(generator_);
    state_ = nullptr;
    bits_ = nullptr;
    if (!taken_) return;  // seen free, not taken
    // Left by unwinding, the group has an exception on its way out: the call must neither
    // see it nor replace it. Asking first keeps the usual exit free of fetch and restore.
    if (!PyErr_Occurred()) {
        call_release(lock.get(), lock_kind_);
        return;
    }
    ErrorStash stash;
    call_release(lock.get(), lock_kind_);
}

}  // namespace zoo
