// Reading a built-in zoo environment into a World. Every object read is of an exact
// built-in type (list, dict, str, int, float), so no Python code runs while it is read and
// the borrowed references of the walk stay valid.
#include "gymcore/world.hpp"

#include <cstring>

namespace zoolab {

namespace {

// Reads a Python zoo environment once into a World of bit masks and names, and turns a World into
// a plain tuple and back. init_world has to run first, because the lookups go through its interned
// names and exact_bit compares with its cached ints. read_world checks the attribute names, then
// the concept, then the rows, and fills one World that it drops at the first thing the masks
// cannot hold. A null result is a quiet refusal, while a PythonError carries a Python exception.
// world_state and world_from_state have to agree on the order of the tuple's seven items.
struct Names {
    PyObject* concept_def;
    PyObject* concept_key;
    PyObject* complete;
    PyObject* orig_data;
    PyObject* attributes;
};
Names names{};

// Fields 1 to 12 fill bits 0 to 11, the leg count sets one of bits 12 to 17, and fields 14 to 16
// fill bits 18 to 20, which makes the 21 attributes. The last field is counted in the row's length
// but never read.
constexpr Py_ssize_t kRowFields = 18;           // name, 12 flags, legs, 3 flags, class
constexpr int kLegBlock = 12;                   // no_legs, 2_legs, 4_legs, 5_legs, 6_legs, 8_legs
constexpr int kTrailing = 18;                   // tail, domestic, catsize
// The index of a count here is its offset within the leg block, so the order has to match the
// attribute list.
constexpr long kLegCounts[] = {0, 2, 4, 5, 6};  // any other count is 8_legs

PyObject* small_ints[2];  // the interpreter's own 0 and 1, which zoo's table holds

// An exact int 0 or 1 as that number, else -1.
int exact_bit(PyObject* value) {
    // Identity settles the usual case without a conversion; an equal int that is another object
    // goes on to the slower test.
    if (value == small_ints[0] || value == small_ints[1]) return value == small_ints[1] ? 1 : 0;
    // The exact check turns away True and False too, as bool is a subclass of int.
    if (!PyLong_CheckExact(value)) return -1;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value, &overflow);
    return (overflow == 0 && (v == 0 || v == 1)) ? static_cast<int>(v) : -1;
}

// The position of `name` in `attributes`, or -1: zoo's maps use the very str objects of
// the attribute list, so identity finds them first.
int position(PyObject* attributes, PyObject* name) {
    const Py_ssize_t count = PyTuple_GET_SIZE(attributes);
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (PyTuple_GET_ITEM(attributes, j) == name) return static_cast<int>(j);
    }
    // A second pass by value finds a name that is equal but held in another str object.
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(attributes, j), name) == 0) return static_cast<int>(j);
    }
    return -1;
}

// 21 distinct str; their hashes (kept by each str) tell most pairs apart.
bool distinct_names(PyObject* attributes) {
    // The length is checked first because the array of hashes and the loops here and in same_names
    // run to kAttributeCount.
    if (PyTuple_GET_SIZE(attributes) != kAttributeCount) return false;
    Py_hash_t hashes[kAttributeCount];
    for (Py_ssize_t j = 0; j < kAttributeCount; ++j) {
        PyObject* name = PyTuple_GET_ITEM(attributes, j);
        if (!PyUnicode_CheckExact(name)) return false;
        hashes[j] = PyObject_Hash(name);
        if (hashes[j] == -1) throw PythonError{};
        for (Py_ssize_t k = 0; k < j; ++k) {
            if (hashes[k] == hashes[j] && PyUnicode_Compare(PyTuple_GET_ITEM(attributes, k), name) == 0) return false;
        }
    }
    return true;
}

// An attribute list equal, one by one, to `attributes`.
bool same_names(PyObject* list, PyObject* attributes) {
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != kAttributeCount) return false;
    for (Py_ssize_t j = 0; j < kAttributeCount; ++j) {
        PyObject* name = PyList_GET_ITEM(list, j);
        PyObject* known = PyTuple_GET_ITEM(attributes, j);
        if (!PyUnicode_CheckExact(name) || (name != known && PyUnicode_Compare(name, known) != 0)) return false;
    }
    return true;
}

// The attribute lists that the world and its table convert with.
bool same_attributes(PyObject* world, PyObject* data, PyObject* attributes) {
    Ref list = Ref::steal(PyObject_GetAttr(world, names.attributes));
    if (!same_names(list.get(), attributes)) return false;
    // Monsters have no table, so only the world's own list is compared for them.
    if (data == nullptr) return true;
    Ref table_list = Ref::steal(PyObject_GetAttr(data, names.attributes));
    return same_names(table_list.get(), attributes);
}

// The concept's definition as bit masks; false if it holds what the masks cannot say.
bool read_concept(PyObject* world, PyObject* attributes, World& out) {
    Ref definitions = Ref::steal(PyObject_GetAttr(world, names.concept_def));
    Ref concept_name = Ref::steal(PyObject_GetAttr(world, names.concept_key));
    if (!PyDict_CheckExact(definitions.get()) || !PyUnicode_CheckExact(concept_name.get())) return false;
    PyObject* definition = PyDict_GetItemWithError(definitions.get(), concept_name.get());
    // Null means either a missing key or a failed lookup; only the second leaves an exception set.
    if (definition == nullptr) {
        if (PyErr_Occurred()) throw PythonError{};
        return false;  // zoo raises at the first score; the general path does just that
    }
    if (!PyDict_CheckExact(definition)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(definition, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        double required = 0;
        // Bools are accepted here, unlike in the rows, and count as 0 or 1. An int too large for a
        // long becomes 2.0, which the test below then treats as a value no observation has.
        if (PyLong_CheckExact(value) || PyBool_Check(value)) {
            int overflow = 0;
            const long v = PyLong_AsLongAndOverflow(value, &overflow);
            required = overflow != 0 ? 2.0 : static_cast<double>(v);
        } else if (PyFloat_CheckExact(value)) {
            required = PyFloat_AS_DOUBLE(value);
        } else {
            return false;
        }
        const int j = position(attributes, key);
        // Written as a negated "equals 0 or 1" so that a NaN also lands here.
        if (j < 0 || !(required == 0.0 || required == 1.0)) {
            out.unsatisfiable = true;  // no observation holds that key, or that value
            // The walk goes on, since a later entry of an unsupported type must still make the
            // whole read fail.
            continue;
        }
        // A key at position 3 that requires 1 sets bit 3 in both masks; one that requires 0 sets
        // it in `required` alone. So `values` stays within `required`, as member() needs for its
        // equality test. An empty definition leaves both at 0, and every observation is then a
        // member.
        out.required |= Bits{1} << j;
        if (required == 1.0) out.values |= Bits{1} << j;
    }
    return true;
}

// One row of the table as zoo converts it; false for a row of another shape.
bool read_row(PyObject* row, World& out) {
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != kRowFields) return false;
    PyObject* name = PyList_GET_ITEM(row, 0);
    if (!PyUnicode_CheckExact(name)) return false;
    Bits bits = 0;
    for (int field = 1; field <= 12; ++field) {
        const int bit = exact_bit(PyList_GET_ITEM(row, field));
        if (bit < 0) return false;
        bits |= static_cast<Bits>(bit) << (field - 1);
    }
    PyObject* legs = PyList_GET_ITEM(row, 13);
    if (!PyLong_CheckExact(legs)) return false;
    int overflow = 0;
    const long count = PyLong_AsLongAndOverflow(legs, &overflow);
    // Slot 5 stands unless a listed count matches: 4 legs is index 2 and sets bit 14, while 7
    // legs, or a count that overflows, sets bit 17. Exactly one leg bit is set per row.
    int slot = 5;
    for (int k = 0; k < 5 && overflow == 0; ++k) {
        if (count == kLegCounts[k]) {
            slot = k;
            break;
        }
    }
    bits |= Bits{1} << (kLegBlock + slot);
    for (int field = 14; field <= 16; ++field) {
        const int bit = exact_bit(PyList_GET_ITEM(row, field));
        if (bit < 0) return false;
        bits |= static_cast<Bits>(bit) << (kTrailing + field - 14);
    }
    // Appended only once the whole row has passed, so that rows and names stay the same length and
    // share an index.
    out.rows.push_back(bits);
    out.names.push_back(Ref::borrow(name));
    return true;
}

}  // namespace

void init_world() {
    // A repeated call keeps the references already held.
    if (names.concept_def != nullptr) return;
    auto intern = [](const char* text) { return require(PyUnicode_InternFromString(text)); };
    names.concept_def = intern("_concept_def");
    names.concept_key = intern("concept");
    names.complete = intern("complete");
    names.orig_data = intern("_orig_data");
    names.attributes = intern("attributes");
    small_ints[0] = require(PyLong_FromLong(0));
    small_ints[1] = require(PyLong_FromLong(1));
}

std::shared_ptr<const World> read_world(PyObject* world, bool monsters, PyObject* attributes) {
    if (!distinct_names(attributes)) return nullptr;
    auto out = std::make_shared<World>();
    out->monsters = monsters;
    {
        Ref complete = Ref::steal(PyObject_GetAttr(world, names.complete));
        out->complete = zoo::truth(complete.get());
    }
    Ref data;
    Ref table;
    if (!monsters) {
        // The same attribute name is followed twice: the world's value is the data object, whose
        // own value is the list of rows.
        data = Ref::steal(PyObject_GetAttr(world, names.orig_data));
        table = Ref::steal(PyObject_GetAttr(data.get(), names.orig_data));
        if (!PyList_CheckExact(table.get()) || PyList_GET_SIZE(table.get()) == 0) return nullptr;
    }
    // The lists are compared before any bit is set, because a bit's position means the same
    // attribute only if they agree with `attributes`.
    if (!same_attributes(world, data.get(), attributes) || !read_concept(world, attributes, *out)) return nullptr;
    if (!monsters) {
        const Py_ssize_t count = PyList_GET_SIZE(table.get());
        out->rows.reserve(static_cast<std::size_t>(count));
        out->names.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!read_row(PyList_GET_ITEM(table.get(), i), *out)) return nullptr;
        }
    }
    return out;
}

Ref world_state(const World& world) {
    Ref names_tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(world.names.size())));
    for (std::size_t i = 0; i < world.names.size(); ++i) {
        // The tuple takes over the reference it is given, so it gets a copy and the World keeps
        // its own.
        PyTuple_SET_ITEM(names_tuple.get(), static_cast<Py_ssize_t>(i), world.names[i].copy().release());
    }
    // The rows travel as raw memory, four bytes each in the machine's own byte order.
    Ref rows = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(world.rows.data()),
                                                    static_cast<Py_ssize_t>(world.rows.size() * sizeof(Bits))));
    // "O" adds a reference to the bools, while "N" takes over the two released objects, which
    // therefore must not be released again.
    return Ref::steal(Py_BuildValue("(OOkkONN)", world.monsters ? Py_True : Py_False,
                                    world.complete ? Py_True : Py_False, static_cast<unsigned long>(world.required),
                                    static_cast<unsigned long>(world.values), world.unsatisfiable ? Py_True : Py_False,
                                    rows.release(), names_tuple.release()));
}

std::shared_ptr<const World> world_from_state(PyObject* state) {
    PyObject *monsters, *complete, *unsatisfiable, *rows, *row_names;
    unsigned long required, values;
    // The parsed objects are borrowed from `state`. The "k" format does not check for overflow, so
    // the masks still need the range test below.
    if (!PyArg_ParseTuple(state, "O!O!kkO!O!O!:World", &PyBool_Type, &monsters, &PyBool_Type, &complete, &required,
                          &values, &PyBool_Type, &unsatisfiable, &PyBytes_Type, &rows, &PyTuple_Type, &row_names)) {
        throw PythonError{};
    }
    auto out = std::make_shared<World>();
    out->monsters = monsters == Py_True;
    out->complete = complete == Py_True;
    out->unsatisfiable = unsatisfiable == Py_True;
    out->required = static_cast<Bits>(required);
    out->values = static_cast<Bits>(values);
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(row_names));
    // The masks are tested as unsigned long, before narrowing, so that high bits lost in the casts
    // above cannot slip by. Monsters must come without names, and a table world with at least one,
    // as read_world refuses an empty table.
    bool sound = required <= kEveryAttribute && (values & ~required) == 0 &&
                 static_cast<std::size_t>(PyBytes_GET_SIZE(rows)) == count * sizeof(Bits) &&
                 (out->monsters ? count == 0 : count > 0);
    out->rows.resize(count);
    if (count > 0) std::memcpy(out->rows.data(), PyBytes_AS_STRING(rows), count * sizeof(Bits));
    for (std::size_t i = 0; i < count && sound; ++i) {
        PyObject* name = PyTuple_GET_ITEM(row_names, static_cast<Py_ssize_t>(i));
        // A row may use bits 0 to 20 only; the first bad name or row ends the loop.
        sound = PyUnicode_CheckExact(name) && (out->rows[i] & ~kEveryAttribute) == 0;
        out->names.push_back(Ref::borrow(name));
    }
    if (!sound) {
        raise_error(PyExc_ValueError, "World: not a state that a World gave");
    }
    return out;
}

}  // namespace zoolab
