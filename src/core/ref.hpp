// Owning references to Python objects, the C++ exception that carries a Python error, and
// the C boundary that no C++ exception gets past: the foundation of both extension modules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

namespace zoo {

// Marks a rarely taken path, placed out of line so that the code a step runs stays compact.
// ZOO_NOINLINE keeps a path that only some steps take out of the others' way;
// ZOO_ALWAYS_INLINE puts the body of a draw loop in one piece of code.
#if defined(__GNUC__)
#define ZOO_COLD [[gnu::cold]] [[gnu::noinline]]
#define ZOO_NOINLINE [[gnu::noinline]]
#define ZOO_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define ZOO_COLD
#define ZOO_NOINLINE
#define ZOO_ALWAYS_INLINE inline
#endif

// Set by the build: OFF makes every look-up afresh, as the Python program does (the reference
// route that every remembered look-up must agree with).
#ifndef ZOO_REMEMBER_LOOKUPS
#define ZOO_REMEMBER_LOOKUPS 1
#endif
constexpr bool kRememberLookups = ZOO_REMEMBER_LOOKUPS != 0;

// Dicts carry versions up to 3.11: a dict gets a new one on every change, from a counter
// that only grows, so no two states of any dicts share one. Later interpreters do without
// everything built on them.
// (3.14 and 3.15 have no ma_version_tag at all.)
#if PY_VERSION_HEX < 0x030C0000
#define ZOO_HAVE_DICT_VERSIONS 1
inline std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#endif

// Which of 2**bits slots an object's address falls in: a multiplicative hash of the
// address, for small tables keyed by identity.
inline std::size_t address_slot(const void* p, int bits) {
    const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - bits));
}

// Thrown when a Python exception is already set; the C boundary turns it into NULL / -1.
struct PythonError {};

// Raises `type` with the message PyErr_Format makes of `format`: sets it, then throws.
[[noreturn]] inline void raise_error(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw PythonError{};
}

// Turns the failure result of a C-API call into PythonError.
inline PyObject* require(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return p;
}
inline int require_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

// One strong reference. Made only through steal() or borrow(), so ownership is always
// spelled out at the call site; moves but never copies implicitly.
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
    // Takes over a new reference that may be NULL without an error (a miss).
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference of our own to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    Ref copy() const noexcept { return borrow(p_); }
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = std::exchange(p_, p);
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// The name of the extension module this code is built into, which its reports below name:
// defined by each module's entry.
extern const char kModuleName[];

// Sets the Python error for the C++ exception being handled: PythonError carries one
// already; anything else is a fault of this module's, reported rather than let through.
ZOO_COLD inline void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {  // NOLINT(bugprone-empty-catch): the error is set already
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "%s: internal error: %s", kModuleName, e.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "%s: internal error: an unknown C++ exception", kModuleName);
    }
}

// Runs `body` and maps C++ failures onto the interpreter's conventions: no exception gets
// past the C boundary.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

template <typename Body>
int guarded_status(Body&& body) noexcept {
    try {
        body();
        return 0;
    } catch (const PythonError&) {
        return -1;
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
}

// Small wrappers that keep call sites readable.
inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    require_status(PyObject_SetAttr(obj, name, value));
}
inline bool truth(PyObject* obj) { return require_status(PyObject_IsTrue(obj)) != 0; }
inline Ref call0(PyObject* callable) { return Ref::steal(PyObject_CallNoArgs(callable)); }
inline Ref call1(PyObject* callable, PyObject* arg) { return Ref::steal(PyObject_CallOneArg(callable, arg)); }
// obj.name() without making a bound method.
inline Ref call_method0(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(obj, name)); }
inline Ref call_method1(PyObject* obj, PyObject* name, PyObject* arg) {
    return Ref::steal(PyObject_CallMethodOneArg(obj, name, arg));
}
// A new empty dict. Not presized on purpose: a presized dict gets the general key layout,
// while one that starts empty and receives only str keys keeps the compact str-only layout,
// which is smaller to copy and faster to look up.
inline Ref new_dict() { return Ref::steal(PyDict_New()); }
inline void dict_set(PyObject* dict, PyObject* key, PyObject* value) {
    require_status(PyDict_SetItem(dict, key, value));
}

}  // namespace zoo
