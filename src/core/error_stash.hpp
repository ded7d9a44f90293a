// Keeping a pending Python exception aside while cleanup code calls into Python.
#pragma once

#include "core/ref.hpp"

namespace zoo {

// Takes the pending exception, if any, out of the way for its lifetime and puts it back at
// the end, so that the calls made meanwhile neither see it nor replace it.
class ErrorStash {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorStash() noexcept : error_(PyErr_GetRaisedException()) {}
    ~ErrorStash() {
        if (error_) PyErr_SetRaisedException(error_);
    }
#else
    ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorStash() {
        if (type_) PyErr_Restore(type_, value_, traceback_);
    }
#endif
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* error_;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace zoo
