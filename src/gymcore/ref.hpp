// Owning references and the C++ exception that carries a Python error, for zoolab._fast.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace zoolab {

// Thrown when a Python exception is already set; the C boundary turns it into NULL.
struct PythonError {};

// Turns the failure result of a C-API call into PythonError.
inline PyObject* require(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return p;
}
inline int require_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

// One strong reference, made only through steal() or borrow(); moves, never copies.
class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference; throws if it is NULL (the call failed).
    static Ref steal(PyObject* p) { return Ref(require(p)); }
    // Adds a reference of our own to a borrowed pointer (which may be NULL).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = std::exchange(p_, p);
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Runs `body` and maps C++ failures onto the interpreter's conventions.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// A new empty dict, and storing into one.
inline Ref new_dict() { return Ref::steal(PyDict_New()); }
inline void dict_set(PyObject* dict, PyObject* key, PyObject* value) {
    require_status(PyDict_SetItem(dict, key, value));
}

}  // namespace zoolab
