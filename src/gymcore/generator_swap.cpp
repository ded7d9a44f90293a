// The process-wide lock and the binding of zoo.np around one call.
#include "gymcore/generator_swap.hpp"

#include <pythread.h>

namespace zoolab {

namespace {

// All of it lives as long as the process, like the zoo module itself.
PyObject* zoo_namespace = nullptr;
PyObject* np_name = nullptr;
PyObject* action_name = nullptr;

// Re-entrant; owner and depth are only touched with the GIL held.
PyThread_type_lock lock = nullptr;
unsigned long owner = 0;
long depth = 0;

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

// Keeps a pending exception out of the way of the calls made while restoring.
class ErrorStash {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorStash() noexcept : error_(PyErr_GetRaisedException()) {}
    ~ErrorStash() {
        if (error_) PyErr_SetRaisedException(error_);
    }
    bool pending() const noexcept { return error_ != nullptr; }

private:
    PyObject* error_;
#else
    ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorStash() {
        if (type_) PyErr_Restore(type_, value_, traceback_);
    }
    bool pending() const noexcept { return type_ != nullptr; }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

// Puts `saved` back as zoo.np (nullptr: no binding), unless something other than
// `generator` has been bound meanwhile, which then stays. False with an error set if the
// namespace refused.
bool restore(PyObject* generator, PyObject* saved) noexcept {
    PyObject* now = PyDict_GetItemWithError(zoo_namespace, np_name);
    if (now != generator) return !PyErr_Occurred();
    return (saved ? PyDict_SetItem(zoo_namespace, np_name, saved)
                  : PyDict_DelItem(zoo_namespace, np_name)) == 0;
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
    action_name = require(PyUnicode_InternFromString("action"));
    zoo_namespace = PyModule_GetDict(zoo_module);
    Py_INCREF(zoo_namespace);
}

GeneratorScope::GeneratorScope() { acquire(); }

GeneratorScope::~GeneratorScope() { release(); }

Ref GeneratorScope::action(PyObject* world, PyObject* generator, PyObject* label) {
    Ref saved = Ref::borrow(PyDict_GetItemWithError(zoo_namespace, np_name));
    if (!saved && PyErr_Occurred()) throw PythonError{};
    dict_set(zoo_namespace, np_name, generator);
    PyObject* args[2] = {world, label};
    PyObject* result = PyObject_VectorcallMethod(action_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result == nullptr) {
        ErrorStash stash;  // the call's error wins over any of the restore
        if (!restore(generator, saved.get())) PyErr_Clear();
        throw PythonError{};
    }
    Ref owned = Ref::steal(result);
    if (!restore(generator, saved.get())) throw PythonError{};
    return owned;
}

}  // namespace zoolab
