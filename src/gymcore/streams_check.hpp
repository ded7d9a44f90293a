// The test hook of the native generators (streams.hpp): their draws, for a replay in numpy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zoolab {

// _stream_draws(words, count, bounds=(101, 2, 5), /): see streams_check.cpp.
PyObject* stream_draws(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

// _wide_paths(): {width: agrees} for each wide path of the key's refill the processor has.
PyObject* wide_paths(PyObject* module, PyObject* unused) noexcept;

}  // namespace zoolab
