// The methods and class attribute of ZooData.
#include "data/zoo_data.hpp"

#include <algorithm>
#include <array>

#include "data/animal_table.hpp"
#include "data/map_cache.hpp"
#include "data/random_source.hpp"
#include "module/function.hpp"
#include "module/names.hpp"
#include "module/numpy_types.hpp"

namespace zoo {

namespace {

// The 21 attribute names: twelve flags, six leg classes, three flags.
constexpr const char* kAttributeNames[] = {
    "hair",     "feathers", "eggs",    "milk",   "airborne", "aquatic", "predator",
    "toothed",  "backbone", "breathes", "venomous", "fins",   "no_legs", "2_legs",
    "4_legs",   "5_legs",   "6_legs",  "8_legs", "tail",     "domestic", "catsize",
};

// row[slice], refusing types that cannot be subscripted with the module's own message.
Ref slice_row(PyObject* row, PyObject* slice) {
    PyMappingMethods* mapping = Py_TYPE(row)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(row)->tp_name);
        throw PythonError{};
    }
    return Ref::steal(mapping->mp_subscript(row, slice));
}

Ref get_item(PyObject* container, PyObject* key) {
    return Ref::steal(PyObject_GetItem(container, key));
}

// row[0], the animal's name.
Ref first_item(PyObject* row) {
    if (PyList_CheckExact(row) && PyList_GET_SIZE(row) > 0) return Ref::borrow(PyList_GET_ITEM(row, 0));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    return get_item(row, zero.get());
}

// The general conversion, step by step with the host's own operations, for rows of any type.
Ref convert_any_row(PyObject* self, PyObject* row) {
    Ref values = slice_row(row, names.row_flags);
    Ref legs = get_item(row, names.row_legs);
    const int slot = leg_slot(legs.get());
    Ref block = one_hot_legs(slot < 0 ? 5 : slot);  // every other count is "8_legs"
    values = Ref::steal(PyNumber_InPlaceAdd(values.get(), block.get()));
    Ref tail = slice_row(row, names.row_tail);
    values = Ref::steal(PyNumber_InPlaceAdd(values.get(), tail.get()));
    Ref attributes = getattr(self, names.attributes);
    return zip_dict(attributes.get(), values.get());
}

// The same for a plain list row with an int leg count (every row of the table): nothing in
// slicing, comparing or joining such a row can run Python code or fail, so the values are
// taken straight from the row, without the intermediate lists.
constexpr Py_ssize_t kMaxPlainRow = 19;  // the longest row whose values fit kMaxValues
constexpr Py_ssize_t kMaxValues = 12 + 6 + (kMaxPlainRow - 15);

bool is_plain_row(PyObject* row) {
    return PyList_CheckExact(row) && PyList_GET_SIZE(row) >= 14 &&
           PyList_GET_SIZE(row) <= kMaxPlainRow && PyLong_CheckExact(PyList_GET_ITEM(row, 13));
}

Ref convert_plain_row(PyObject* self, PyObject* row) {
    std::array<Ref, kMaxValues> values;
    Py_ssize_t n = 0;
    for (Py_ssize_t f = 1; f < 13; ++f) values[n++] = Ref::borrow(PyList_GET_ITEM(row, f));
    const int slot = leg_slot(PyList_GET_ITEM(row, 13));
    for (int k = 0; k < 6; ++k) values[n++] = Ref::steal(small_int(k == (slot < 0 ? 5 : slot)));
    for (Py_ssize_t f = 14; f < PyList_GET_SIZE(row) - 1; ++f) values[n++] = Ref::borrow(PyList_GET_ITEM(row, f));

    Ref attributes = getattr(self, names.attributes);
    if (!PyList_CheckExact(attributes.get())) {
        Ref list = Ref::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, values[i].copy().release());
        return zip_dict(attributes.get(), list.get());
    }
    PyObject* keys = attributes.get();
    if (Ref copy = copy_remembered_map(keys, values.data(), n)) return copy;
    Ref result = new_dict(std::min(n, PyList_GET_SIZE(keys)));
    // The size is re-read every round: hashing a key may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys) && i < n; ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys, i));
        dict_set(result.get(), key.get(), values[i].get());
    }
    remember_map(keys, values.data(), n, result.get());
    return result;
}

Ref convert(PyObject* self, PyObject* row) {
    return is_plain_row(row) ? convert_plain_row(self, row) : convert_any_row(self, row);
}

// range(n), kept while n stays the same: a range is immutable, so handing numpy the same
// object again is the same as making a new one.
Ref positions(Py_ssize_t n) {
    static PyObject* cached = nullptr;
    static Py_ssize_t cached_n = -1;
    if (cached == nullptr || cached_n != n) {
        Ref count = Ref::steal(PyLong_FromSsize_t(n));
        Ref made = call1(reinterpret_cast<PyObject*>(&PyRange_Type), count.get());
        Py_XSETREF(cached, made.release());
        cached_n = n;
    }
    return Ref::borrow(cached);
}

Ref zoo_data_init(PyObject* const* args) {
    Ref table = build_table();
    setattr(args[0], names._orig_data, table.get());
    return Ref::borrow(Py_None);
}

Ref zoo_data_convert(PyObject* const* args) { return convert(args[0], args[1]); }

Ref zoo_data_sample(PyObject* const* args) {
    PyObject* self = args[0];
    Ref table = getattr(self, names._orig_data);
    const Py_ssize_t n = PyObject_Size(table.get());
    if (n < 0) throw PythonError{};
    table.reset();
    Ref index = draw_choice(positions(n).get());

    Ref row = get_item(getattr(self, names._orig_data).get(), index.get());
    Ref name = first_item(row.get());
    row = get_item(getattr(self, names._orig_data).get(), index.get());
    Ref map = call_method1(self, names._convert, row.get());
    return Ref::steal(PyTuple_Pack(2, name.get(), map.get()));
}

const MethodSpec kInit{"__init__", "ZooData.__init__", "(self)", {&Names::self}, 1, 1, false,
                       zoo_data_init};
const MethodSpec kConvert{"_convert", "ZooData._convert", "(self, sample)",
                          {&Names::self, &Names::sample}, 2, 2, false, zoo_data_convert};
const MethodSpec kSample{"sample", "ZooData.sample", "(self)", {&Names::self}, 1, 1, false,
                         zoo_data_sample};

}  // namespace

int leg_slot(PyObject* legs) {
    static constexpr long kCounts[] = {0, 2, 4, 5, 6};
    // Integers of the interpreter and numpy's integer scalars (a monster's leg draw) equal
    // a count exactly when their values do.
    long value = 0;
    if (plain_integer(legs, &value)) {
        for (int i = 0; i < 5; ++i) {
            if (value == kCounts[i]) return i;
        }
        return -1;
    }
    for (int i = 0; i < 5; ++i) {
        Ref equal = Ref::steal(
            PyObject_RichCompare(legs, PyTuple_GET_ITEM(names.leg_counts, i), Py_EQ));
        if (truth(equal.get())) return i;
    }
    return -1;
}

Ref one_hot_legs(int slot) {
    Ref block = Ref::steal(PyList_New(6));
    for (int i = 0; i < 6; ++i) PyList_SET_ITEM(block.get(), i, small_int(i == slot ? 1 : 0));
    return block;
}

Ref zip_dict(PyObject* keys, PyObject* values) {
    Ref result = PyList_CheckExact(keys) && PyList_CheckExact(values)
                     ? new_dict(std::min(PyList_GET_SIZE(keys), PyList_GET_SIZE(values)))
                     : Ref::steal(PyDict_New());
    if (PyList_CheckExact(keys) && PyList_CheckExact(values)) {
        // Sizes are re-read every round: hashing a key may run code that changes the lists.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
            Ref key = Ref::borrow(PyList_GET_ITEM(keys, i));
            if (i >= PyList_GET_SIZE(values)) break;
            Ref value = Ref::borrow(PyList_GET_ITEM(values, i));
            dict_set(result.get(), key.get(), value.get());
        }
        return result;
    }
    Ref key_iter = Ref::steal(PyObject_GetIter(keys));
    Ref value_iter = Ref::steal(PyObject_GetIter(values));
    for (;;) {
        Ref key = Ref::steal_or_null(PyIter_Next(key_iter.get()));
        if (!key) break;
        Ref value = Ref::steal_or_null(PyIter_Next(value_iter.get()));
        if (!value) break;
        dict_set(result.get(), key.get(), value.get());
    }
    if (PyErr_Occurred()) throw PythonError{};
    return result;
}

void fill_zoo_data_namespace(PyObject* ns) {
    Ref attributes = Ref::steal(PyList_New(std::size(kAttributeNames)));
    for (std::size_t i = 0; i < std::size(kAttributeNames); ++i) {
        PyList_SET_ITEM(attributes.get(), i, require(PyUnicode_InternFromString(kAttributeNames[i])));
    }
    dict_set(ns, names.attributes, attributes.get());
    remember_standard_attributes(attributes.get());
    dict_set(ns, names.__init__, make_function(kInit).get());
    dict_set(ns, names._convert, make_function(kConvert).get());
    dict_set(ns, names.sample, make_function(kSample).get());
}

}  // namespace zoo
