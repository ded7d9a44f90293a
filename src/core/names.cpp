// The process-wide table of interned names and constant objects.
#include "core/names.hpp"

#include "core/draw_rules.hpp"

namespace zoo {

// Holds the shared table of interned strings, numbers, slices and the leg-count tuple.
// make_names() builds a local table and copies it here only once every object exists, so a failure
// part-way leaves `names` as it was and a later call starts again from the beginning.
Names names;

namespace {

PyObject* text(const char* s) { return require(PyUnicode_InternFromString(s)); }

// Takes over both references. A null bound means either an open end or a PyLong_FromLong that
// failed, and only the pending error tells them apart, so none may be pending on entry.
PyObject* slice(PyObject* start, PyObject* stop) {
    Ref a = Ref::steal_or_null(start);
    Ref b = Ref::steal_or_null(stop);
    if (start == nullptr && PyErr_Occurred()) throw PythonError{};
    if (stop == nullptr && PyErr_Occurred()) throw PythonError{};
    return require(PySlice_New(a.get(), b.get(), nullptr));
}

}  // namespace

void forget_names() noexcept { names = Names{}; }

void make_names() {
    if (names.np != nullptr) return;
    Names n;
#define ZOO_MAKE(id) n.id = text(#id);
    ZOO_INTERNED_NAMES(ZOO_MAKE)
#undef ZOO_MAKE
    n.module_name = text("zoo");
    n.zoo_data_doc = text(" from UCI repository ");
    n.known_concepts_are = text("Known concepts are ");
    n.unrecognized_action = text("Unrecognized action.");
    n.monster_prefix = text("monster_");
    n.empty = text("");
    n.minus_one = require(PyLong_FromLong(-1));
    n.zero = require(PyLong_FromLong(0));
    n.one = require(PyLong_FromLong(1));
    n.flag_values[0] = n.zero;
    n.flag_values[1] = n.one;
    n.half = require(PyFloat_FromDouble(kShownBelow));
    n.leg_counts = require(Py_BuildValue("(iiiii)", 0, 2, 4, 5, 6));
    // Stops are exclusive: [1:13] covers places 1 to 12, and place 13, which both row slices leave
    // out, is the one row_legs names.
    n.row_flags = slice(PyLong_FromLong(1), PyLong_FromLong(13));
    n.row_tail = slice(PyLong_FromLong(14), PyLong_FromLong(-1));
    n.leading_flags = slice(nullptr, PyLong_FromLong(12));
    n.leg_block = slice(PyLong_FromLong(12), PyLong_FromLong(18));
    n.trailing_flags = slice(PyLong_FromLong(18), PyLong_FromLong(21));
    n.row_legs = require(PyLong_FromLong(13));
    names = n;
}

}  // namespace zoo
