// The methods and class attribute of ZooData.
#include "data/zoo_data.hpp"

#include <algorithm>
#include <array>

#include "data/animal_table.hpp"
#include "data/map_cache.hpp"
#include "data/random_source.hpp"
#include "core/attributes.hpp"
#include "core/function.hpp"
#include "core/names.hpp"
#include "core/namespace.hpp"
#include "core/numpy_types.hpp"

namespace zoo {

namespace {

// The 21 attribute names: twelve flags, six leg classes, three flags.
constexpr const char* kAttributeNames[] = {
    "hair",    "feathers", "eggs",     "milk",     "airborne", "aquatic",  "predator",
    "toothed", "backbone", "breathes", "venomous", "fins",     "no_legs",  "2_legs",
    "4_legs",  "5_legs",   "6_legs",   "8_legs",   "tail",     "domestic", "catsize",
};

// row[slice], refusing types that cannot be subscripted with the module's own message.
Ref slice_row(PyObject* row, PyObject* slice) {
    PyMappingMethods* mapping = Py_TYPE(row)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        raise_error(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(row)->tp_name);
    }
    return Ref::steal(mapping->mp_subscript(row, slice));
}

Ref get_item(PyObject* container, PyObject* key) { return Ref::steal(PyObject_GetItem(container, key)); }

// row[0], the animal's name.
Ref first_item(PyObject* row) {
    if (PyList_CheckExact(row) && PyList_GET_SIZE(row) > 0) return Ref::borrow(PyList_GET_ITEM(row, 0));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    return get_item(row, zero.get());
}

// The general conversion, step by step with the interpreter's operations, for rows of any type.
ZOO_COLD Ref convert_any_row(PyObject* self, PyObject* row) {
    Ref values = slice_row(row, names.row_flags);
    Ref legs = get_item(row, names.row_legs);
    const int slot = leg_slot(legs.get());
    Ref block = one_hot_legs(slot < 0 ? 5 : slot);  // every other count is "8_legs"
    values = Ref::steal(PyNumber_InPlaceAdd(values.get(), block.get()));
    Ref tail = slice_row(row, names.row_tail);
    values = Ref::steal(PyNumber_InPlaceAdd(values.get(), tail.get()));
    Ref attributes = read_attribute(self, StepName::attributes);
    return zip_dict(attributes.get(), values.get());
}

// The same for a plain list row with an int leg count (every row of the table): nothing in
// slicing, comparing or joining such a row can run Python code or fail, so the values are
// taken straight from the row, without the intermediate lists.
constexpr Py_ssize_t kMaxPlainRow = 19;  // the longest row whose values fit kMaxValues
constexpr Py_ssize_t kMaxValues = 12 + 6 + (kMaxPlainRow - 15);

bool is_plain_row(PyObject* row) {
    return PyList_CheckExact(row) && PyList_GET_SIZE(row) >= 14 && PyList_GET_SIZE(row) <= kMaxPlainRow &&
           PyLong_CheckExact(PyList_GET_ITEM(row, 13));
}

// The row's code when it is a full row of 0/1 flags, each the interpreter's cached small
// int. Those live as long as the interpreter, so such a row's values need no references.
bool row_code(PyObject* row, int leg, RowCode* code) {
    constexpr Py_ssize_t kTableRow = 18;  // name, 12 flags, legs, 3 flags, type
    if (PyList_GET_SIZE(row) != kTableRow) return false;
    PyObject* const* cells = &PyList_GET_ITEM(row, 0);
    constexpr int kFlagCells[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16};
    RowCode bits = 0;
    for (int bit = 0; bit < 15; ++bit) {
        PyObject* v = cells[kFlagCells[bit]];
        if (v == names.one) bits |= RowCode{1} << bit;
        else if (v != names.zero) return false;
    }
    *code = bits | static_cast<RowCode>(leg) << 15;
    return true;
}

// dict(zip(keys, values)) for a list of keys and `n` values that stay alive meanwhile.
Ref build_map(PyObject* keys, PyObject* const* values, Py_ssize_t n) {
    if (!PyList_CheckExact(keys)) {
        Ref list = Ref::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_INCREF(values[i]);
            PyList_SET_ITEM(list.get(), i, values[i]);
        }
        return zip_dict(keys, list.get());
    }
    Ref result = new_dict();
    // The size is re-read every round: hashing a key may run code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys) && i < n; ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys, i));
        dict_set(result.get(), key.get(), values[i]);
    }
    return result;
}

// A table row whose map was not remembered yet: built once and remembered.
ZOO_COLD Ref build_coded_map(PyObject* attributes, RowCode code, int leg) {
    std::array<PyObject*, kStandardAttributes> values;
    for (int i = 0; i < 15; ++i) values[i < 12 ? i : i + 6] = (code >> i & 1) ? names.one : names.zero;
    for (int k = 0; k < 6; ++k) values[12 + k] = k == leg ? names.one : names.zero;
    Ref result = build_map(attributes, values.data(), kStandardAttributes);
    remember_map(attributes, code, result.get());
    return result;
}

// Any other plain row: its values are held while the attribute list is read.
ZOO_COLD Ref convert_plain_values(PyObject* self, PyObject* row, int leg) {
    std::array<Ref, kMaxValues> values;
    Py_ssize_t n = 0;
    for (Py_ssize_t f = 1; f < 13; ++f) values[n++] = Ref::borrow(PyList_GET_ITEM(row, f));
    for (int k = 0; k < 6; ++k) values[n++] = Ref::borrow(k == leg ? names.one : names.zero);
    for (Py_ssize_t f = 14; f < PyList_GET_SIZE(row) - 1; ++f) values[n++] = Ref::borrow(PyList_GET_ITEM(row, f));
    Ref attributes = read_attribute(self, StepName::attributes);
    std::array<PyObject*, kMaxValues> borrowed;
    for (Py_ssize_t i = 0; i < n; ++i) borrowed[i] = values[i].get();
    return build_map(attributes.get(), borrowed.data(), n);
}

// With `shared`, a remembered map may be given itself, and *shared tells whether it was.
// *bits tells what the map holds when it is one of the standard attributes.
Ref convert_plain_row(PyObject* self, PyObject* row, bool* shared, AttributeBits* bits) {
    const int slot = leg_slot(PyList_GET_ITEM(row, 13));
    const int leg = slot < 0 ? 5 : slot;  // every other count is "8_legs"
    RowCode code = 0;
    if (!row_code(row, leg, &code)) return convert_plain_values(self, row, leg);
    Ref attributes = read_attribute(self, StepName::attributes);
    // A remembered map exists only for the standard attribute list.
    if (shared) {
        if (Ref kept = remembered_map(attributes.get(), code)) {
            *shared = true;
            if (bits) *bits = bits_of_row(code);
            return kept;
        }
    } else if (Ref copy = copy_remembered_map(attributes.get(), code)) {
        if (bits) *bits = bits_of_row(code);
        return copy;
    }
    if (bits && standard_keys(attributes.get())) *bits = bits_of_row(code);
    return build_coded_map(attributes.get(), code, leg);
}

Ref convert(PyObject* self, PyObject* row, bool* shared = nullptr, AttributeBits* bits = nullptr) {
    return is_plain_row(row) ? convert_plain_row(self, row, shared, bits) : convert_any_row(self, row);
}

Ref zoo_data_init(PyObject* const* args) {
    Ref table = build_table();
    setattr(args[0], names._orig_data, table.get());
    return Ref::borrow(Py_None);
}

Ref zoo_data_convert(PyObject* const* args) { return convert(args[0], args[1]); }

// table[position] where that is plain list indexing; the general route otherwise (and for
// the IndexError of a position outside the list).
Ref row_at(PyObject* table, const DrawnIndex& index) {
    if (index.known && PyList_CheckExact(table)) {
        const Py_ssize_t n = PyList_GET_SIZE(table);
        const long at = index.value < 0 ? index.value + n : index.value;
        if (at >= 0 && at < n) return Ref::borrow(PyList_GET_ITEM(table, at));
    }
    return get_item(table, index.get().get());
}

// The sampled animal as a shared map, when everything read after the draw is known without
// running code: the table and the attribute list are remembered plain values, the row is a
// full table row of cached small ints, and its map is remembered. The draws that follow
// may then be made under the same hold of the generator's lock.
bool sample_quietly(const StepView& self, long position, AnimalDraw* out) {
    PyObject* table = self.peek(StepName::_orig_data);
    if (table == nullptr || !PyList_CheckExact(table)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(table);
    const long at = position < 0 ? position + n : position;
    if (at < 0 || at >= n) return false;
    PyObject* row = PyList_GET_ITEM(table, at);
    if (!is_plain_row(row) || !self.remembers_own(StepName::_convert, zoo_data_convert)) return false;
    const int slot = leg_slot(PyList_GET_ITEM(row, 13));  // an exact int: compared by value
    RowCode code = 0;
    if (!row_code(row, slot < 0 ? 5 : slot, &code)) return false;
    PyObject* attributes = self.peek(StepName::attributes);
    if (attributes == nullptr) return false;
    Ref kept = remembered_map(attributes, code);
    if (!kept) return false;
    out->name = Ref::borrow(PyList_GET_ITEM(row, 0));
    out->map = std::move(kept);
    out->shared = true;
    out->bits = bits_of_row(code);
    return true;
}

// np.random.choice(range(len(self._orig_data))) where reading or measuring the table may run
// code: in the Python program's order, np.random.choice found first, then the table read and
// measured, the range made and the choice called.
ZOO_COLD DrawnIndex draw_index_in_order(PyObject* self, DrawGroup& group) {
    group.note_code();
    Ref np = module_global(names.np);
    Ref random = getattr(np.get(), names.random);
    Ref choice = getattr(random.get(), names.choice);
    Ref table = read_attribute(self, StepName::_orig_data);
    const Py_ssize_t n = PyObject_Size(table.get());
    if (n < 0) throw PythonError{};
    table.reset();
    DrawnIndex index;
    index.object = detail::choice_through(choice.get(), group, n);
    index.known = integer_by_value(index.object.get(), &index.value);
    return index;
}

// self.sample(), as its parts. With `may_share` the map may come back shared or thinned (see
// draw_own_sample). The group ends here: it holds the generator's lock, once drawn from,
// only over what runs no code (peeks of remembered values, reads of plain lists).
AnimalDraw sample_parts(StepView& view, bool may_share, HidesNow hides) {
    PyObject* self = view.object();
    DrawGroup group;
    // A plain list, read without running code, is measured without running any either, so
    // the look-up of choice may come after it.
    PyObject* table = view.peek(StepName::_orig_data);
    // An int or numpy integer index converts the same way every time, without running code.
    const DrawnIndex index = table && PyList_CheckExact(table) ? draw_index(group, PyList_GET_SIZE(table))
                                                               : draw_index_in_order(self, group);
    if (group.ran_code()) {
        view.end();
        hides.note_code();
    }

    AnimalDraw animal;
    if (may_share && index.known && sample_quietly(view, index.value, &animal)) {
        // Asked only now: code run before the draw (reading the table) may have changed what
        // a test before it would have seen.
        if (hides.test && hides.test(*hides.env)) {
            if (Ref shown = hide_standard(animal.bits, &animal.bits, group)) {
                animal.map = std::move(shown);
                animal.shared = false;
                animal.thinned = true;
            }
        }
        return animal;
    }
    group.release();
    view.end();
    hides.note_code();
    Ref row = row_at(read_attribute(self, StepName::_orig_data).get(), index);
    animal.name = first_item(row.get());
    row = row_at(read_attribute(self, StepName::_orig_data).get(), index);
    if (runs_own(self, StepName::_convert, zoo_data_convert)) {
        animal.map = convert(self, row.get(), may_share ? &animal.shared : nullptr, &animal.bits);
    } else {
        animal.map = call_method(self, StepName::_convert, row.get());
    }
    return animal;
}

Ref zoo_data_sample(PyObject* const* args) {
    StepView view(args[0]);
    AnimalDraw animal = sample_parts(view, false, HidesNow{});
    return pair(animal.name.get(), animal.map.get());
}

const MethodSpec kInit{"__init__", "ZooData.__init__", "(self)", {&Names::self}, 1, 1, false, zoo_data_init};
const MethodSpec kConvert{"_convert", "ZooData._convert", "(self, sample)", {&Names::self, &Names::sample}, 2, 2,
                          false,      zoo_data_convert};
const MethodSpec kSample{"sample", "ZooData.sample", "(self)", {&Names::self}, 1, 1, false, zoo_data_sample};

}  // namespace

bool draw_own_sample(PyObject* data, HidesNow hides, AnimalDraw* out) {
    StepView view(data);
    if (view.filled()) hides.note_code();
    if (!runs_own(view, StepName::sample, zoo_data_sample)) {
        hides.note_code();
        return false;
    }
    *out = sample_parts(view, true, hides);
    return true;
}

Ref hide_standard(const AttributeBits& held, AttributeBits* bits, DrawGroup& group) {
    if (!held.known || held.shown != kAllShown) return Ref{};
    BitGen* g = native_random_bits(group);
    if (g == nullptr) return Ref{};
    const std::uint32_t kept = draw_standard_kept(g);
    const std::uint32_t ones = held.ones;
    group.release();
    // The interpreter's own 0 and 1, which live as long as it does.
    Ref shown = standard_subset(kept, [&](int i) { return ones >> i & 1u ? names.one : names.zero; });
    bits->shown = kept;
    bits->ones = ones & kept;
    bits->known = true;
    return shown;
}

int leg_slot(PyObject* legs) {
    static constexpr long kCounts[] = {0, 2, 4, 5, 6};
    // Integers of the interpreter and numpy's integer scalars (a monster's leg draw) equal
    // a count exactly when their values do.
    for (int i = 0; i < 5; ++i) {
        if (legs == PyTuple_GET_ITEM(names.leg_counts, i)) return i;  // the cached small ints
    }
    long value = 0;
    if (integer_by_value(legs, &value)) {
        for (int i = 0; i < 5; ++i) {
            if (value == kCounts[i]) return i;
        }
        return -1;
    }
    for (int i = 0; i < 5; ++i) {
        Ref equal = Ref::steal(PyObject_RichCompare(legs, PyTuple_GET_ITEM(names.leg_counts, i), Py_EQ));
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
    Ref result = new_dict();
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
