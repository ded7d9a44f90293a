// Argument matching for the module's methods, with the interpreter-style error texts.
#include "core/signature.hpp"

namespace zoo {

namespace {

void positional_count_error(const MethodSpec& spec, Py_ssize_t given) {
    const bool exact = spec.n_required == spec.n_params;
    const char* bound = exact ? "exactly" : (given < spec.n_required ? "at least" : "at most");
    const Py_ssize_t expected = (exact || given < spec.n_required) ? spec.n_required : spec.n_params;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.name, bound,
                 expected, expected == 1 ? "" : "s", given);
}

// Index of the parameter called `key`, or -1. Keyword names are usually interned, so
// identity settles almost every look-up before a string comparison is needed.
int parameter_index(const MethodSpec& spec, PyObject* key) {
    for (int i = 0; i < spec.n_params; ++i) {
        if (names.*spec.params[i] == key) return i;
    }
    for (int i = 0; i < spec.n_params; ++i) {
        if (PyUnicode_Compare(names.*spec.params[i], key) == 0) return i;
    }
    return -1;
}

// Value of the keyword `name` among the call's keywords, or nullptr.
PyObject* keyword_value(PyObject* name, PyObject* const* kwvalues, PyObject* kwnames) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == name) return kwvalues[k];
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return kwvalues[k];
    }
    return nullptr;
}

}  // namespace

bool bind_arguments(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (spec.n_params == 1) {
        // A method of the instance alone: keywords are refused before the count is looked at.
        if (nkw > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", spec.name);
            return false;
        }
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", spec.name, nargs);
            return false;
        }
        out[0] = args[0];
        return true;
    }

    if (nargs > spec.n_params) {
        positional_count_error(spec, nargs);
        return false;
    }
    for (int i = 0; i < spec.n_params; ++i) out[i] = i < nargs ? args[i] : nullptr;

    PyObject* const* kwvalues = args + nargs;
    // A required parameter missing from both positions and keywords counts as too few
    // positional arguments, and is reported before any problem with the keywords.
    for (Py_ssize_t i = nargs; i < spec.n_required; ++i) {
        if (nkw == 0 || keyword_value(names.*spec.params[i], kwvalues, kwnames) == nullptr) {
            positional_count_error(spec, nargs);
            return false;
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return false;
        }
        const int index = parameter_index(spec, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, key);
            return false;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name, key);
            return false;
        }
        out[index] = kwvalues[k];
    }
    for (int i = spec.n_required; i < spec.n_params; ++i) {
        if (out[i] == nullptr) out[i] = spec.last_defaults_to_true ? Py_True : Py_None;
    }
    return true;
}

}  // namespace zoo
