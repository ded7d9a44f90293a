// MonsterZoo._sample_animal: random animals with one leg count each, named after their bits.
#include <algorithm>

#include "data/random_source.hpp"
#include "data/zoo_data.hpp"
#include "env/pending_map.hpp"
#include "env/zoo_env.hpp"
#include "core/attributes.hpp"
#include "core/function.hpp"
#include "core/names.hpp"
#include "core/numpy_types.hpp"

namespace zoo {

namespace {

// The populations of a monster's draws, [0, 1] and [0, 2, 4, 5, 6].
PyObject* const* flag_choices() { return names.flag_values; }
PyObject* const* leg_choices() { return &PyTuple_GET_ITEM(names.leg_counts, 0); }

// map[key] = np.random.choice([0, 1]); drawn here, the flag's scalar is made only if it is
// shown (or the whole map is made).
ZOO_ALWAYS_INLINE void draw_flag(DrawGroup& group, PendingMap& map, PyObject* key) {
    DrawnPosition flag = draw_position(group, detail::Population{flag_choices(), 2});
    if (!map.adds_quietly(key)) group.note_code();
    if (flag.object) map.add(key, flag.object.get());
    else map.add_default_int(key, flag.position);  // the item at a position of [0, 1] is the position
}

// {name: np.random.choice([0, 1]) for name in names}, added to `map`.
void draw_flags(DrawGroup& group, PendingMap& map, PyObject* attribute_names) {
    // A plain list, walked by index exactly as its iterator would walk it.
    if (PyList_CheckExact(attribute_names)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attribute_names); ++i) {
            draw_flag(group, map, Ref::borrow(PyList_GET_ITEM(attribute_names, i)).get());
        }
        return;
    }
    group.note_code();
    Ref iterator = Ref::steal(PyObject_GetIter(attribute_names));
    while (Ref key = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        draw_flag(group, map, key.get());
        group.note_code();
    }
    if (PyErr_Occurred()) throw PythonError{};
}

// A list of str keys: hashing and comparing them runs no Python code, so adding their pairs
// to the map directly is the same as building a dict of them first and updating with it.
bool plain_names(PyObject* keys) {
    if (!PyList_CheckExact(keys)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(keys, i))) return false;
    }
    return true;
}

// The standard names from `start` to `stop` in a list of the module's own, made once. It is
// not tracked by the garbage collector (it holds only str) and so reachable from nowhere
// else, and it is only read here, by code that runs no Python: while nobody else holds it,
// it holds those names still, and handing it out again is the same as slicing the standard
// list afresh.
PyObject* standard_slice(PyObject*& lasting, Py_ssize_t start, Py_ssize_t stop) {
    if (lasting == nullptr) {
        lasting = PyList_New(stop - start);
        if (lasting == nullptr) throw PythonError{};
        for (Py_ssize_t i = start; i < stop; ++i) {
            Py_INCREF(standard_name(static_cast<int>(i)));
            PyList_SET_ITEM(lasting, i - start, standard_name(static_cast<int>(i)));
        }
        PyObject_GC_UnTrack(lasting);
    }
    return Py_REFCNT(lasting) == 1 ? lasting : nullptr;
}

// The slices of the standard list that attribute_slice() hands out, once made. Vouched for
// by the list being the standard list holding its standard names (checked at each use).
PyObject* lasting_slices[3] = {nullptr, nullptr, nullptr};

// self.attributes[slice] for the three slices of the standard list: [:12], [12:18], [18:21].
// Runs no Python code when the attribute is remembered and the slice is lasting; `group` is
// released, noting code, before anything else. `self` is a view of the environment while
// no code has run since the group began.
Ref attribute_slice(DrawGroup& group, StepView& self, PyObject* slice) {
    PyObject*& slot = slice == names.leading_flags ? lasting_slices[0]
                      : slice == names.leg_block   ? lasting_slices[1]
                                                   : lasting_slices[2];
    if (group.ran_code()) self.end();
    PyObject* attributes = self.peek(StepName::attributes);
    if (slot == nullptr || attributes == nullptr || !standard_keys(attributes)) group.note_code();
    Ref list = read_attribute(self, StepName::attributes);
    if (kRememberLookups && standard_keys(list.get())) {
        PyObject* made = nullptr;
        if (slice == names.leading_flags) made = standard_slice(slot, 0, 12);
        else if (slice == names.leg_block) made = standard_slice(slot, 12, 18);
        else if (slice == names.trailing_flags) made = standard_slice(slot, 18, 21);
        if (made) return Ref::borrow(made);
    }
    group.note_code();
    self.end();
    return Ref::steal(PyObject_GetItem(list.get(), slice));
}

// sum([v * 2**i for i, v in enumerate(map.values())]), the monster's number. *bits tells
// what the map holds when its keys are the standard names in their order.
Ref attribute_number(PyObject* map, AttributeBits* bits) {
    long total = 0;
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    bool exact = true, standard = true;
    while (exact && PyDict_Next(map, &pos, &k, &v)) {
        const int bit = attribute_bit(v);
        if (bit < 0 || i >= 62) exact = false;
        else total += static_cast<long>(bit) << i;
        standard = standard && i < kStandardAttributes && k == standard_name(static_cast<int>(i));
        ++i;
    }
    if (exact) {
        if (standard && i == kStandardAttributes) {
            bits->shown = kAllShown;
            bits->ones = static_cast<std::uint32_t>(total);
            bits->known = true;
        }
        return Ref::steal(PyLong_FromLong(total));
    }

    // Values of other types: the same arithmetic through the generic number protocol, all
    // products first and then their sum from 0, as sum() over a list of them would.
    Ref values = Ref::steal(PyDict_Values(map));
    const Py_ssize_t n = PyList_GET_SIZE(values.get());
    Ref products = Ref::steal(PyList_New(n));
    Ref two = Ref::steal(PyLong_FromLong(2));
    for (Py_ssize_t j = 0; j < n; ++j) {
        Ref exponent = Ref::steal(PyLong_FromSsize_t(j));
        Ref weight = Ref::steal(PyNumber_Power(two.get(), exponent.get(), Py_None));
        PyList_SET_ITEM(products.get(), j, require(PyNumber_Multiply(PyList_GET_ITEM(values.get(), j), weight.get())));
    }
    Ref sum = Ref::steal(PyLong_FromLong(0));
    for (Py_ssize_t j = 0; j < n; ++j) {
        sum = Ref::steal(PyNumber_Add(sum.get(), PyList_GET_ITEM(products.get(), j)));
    }
    return sum;
}

// "monster_" followed by str(number).
Ref monster_name(PyObject* number) {
    if (PyLong_CheckExact(number)) {
        int overflow = 0;
        const long n = PyLong_AsLongAndOverflow(number, &overflow);
        if (!overflow && n >= 0) {
            // The digits written by hand: the formatting machinery is a lot of code to
            // bring back into the caches for one number.
            char text[32] = "monster_";
            char digits[24];
            int count = 0;
            for (unsigned long rest = static_cast<unsigned long>(n);; rest /= 10) {
                digits[count++] = static_cast<char>('0' + rest % 10);
                if (rest < 10) break;
            }
            for (int i = 0; i < count; ++i) text[8 + i] = digits[count - 1 - i];
            return Ref::steal(PyUnicode_FromStringAndSize(text, 8 + count));
        }
    }
    Ref digits = Ref::steal(PyObject_Str(number));
    return Ref::steal(PyUnicode_Concat(names.monster_prefix, digits.get()));
}

// Whether `map` gathers the standard names in their order with 0/1 values, nothing made
// of it yet; then *ones holds the values' bits.
bool gathered_bits(const PendingMap& map, std::uint32_t* ones) {
    if (map.waiting() != kStandardAttributes) return false;
    *ones = 0;
    for (int i = 0; i < kStandardAttributes; ++i) {
        const int bit = map.bit(i);
        if (map.key(i) != standard_name(i) || bit < 0) return false;
        *ones |= static_cast<std::uint32_t>(bit) << i;
    }
    return true;
}

// The monster gathered in `map` (nothing made of it yet), thinned as the environment hides
// attributes: when its entries are the standard names with 0/1 values and the hiding draws
// are native, they follow its own draws at once, and only the observation is made. The
// whole map, which nobody else could see, never is: nothing is read from it that the
// entries do not tell. False, with nothing drawn, otherwise.
bool thin_gathered(DrawGroup& group, PendingMap& map, AnimalDraw* out) {
    std::uint32_t ones = 0;
    if (!gathered_bits(map, &ones)) return false;
    BitGen* g = native_random_bits(group);
    if (g == nullptr) return false;
    const std::uint32_t kept = draw_standard_kept(g);
    group.release();
    // Only the flags shown are made; the map holds them.
    Ref shown = standard_subset(kept, [&](int i) { return map.value(i); });
    // The number of 21 bits, exactly what summing them as weighted ints gives.
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(ones)));
    out->name = monster_name(number.get());
    out->map = std::move(shown);
    out->bits.shown = kept;
    out->bits.ones = ones & kept;
    out->bits.known = true;
    out->thinned = true;
    return true;
}

// A new monster, as its parts. Its draws are one group while no Python code runs between
// them, as is the case for the standard attributes. With `may_thin`, thinned already when
// the environment surely hides attributes once they are made (code run by a draw may have
// changed that).
// `self` is a view of the environment, ended once code may have run: whenever the group
// notes code.
AnimalDraw synthesize(StepView& self, bool may_thin) {
    PendingMap map;
    DrawGroup group;
    draw_flags(group, map, attribute_slice(group, self, names.leading_flags).get());

    // Drawn here, the count at a position of [0, 2, 4, 5, 6] has the position's slot.
    DrawnPosition legs = draw_position(group, detail::Population{leg_choices(), 5});
    const int slot = legs.object ? leg_slot(legs.object.get()) : static_cast<int>(legs.position);
    if (slot < 0) {
        group.note_code();
        raise_error(PyExc_ValueError, "leg count must be one of 0, 2, 4, 5, 6, not %R", legs.object.get());
    }
    Ref leg_names = attribute_slice(group, self, names.leg_block);
    if (plain_names(leg_names.get()) && PyList_GET_SIZE(leg_names.get()) <= 6) {
        // The one-hot block's values, without the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(leg_names.get()); ++i) {
            PyObject* key = PyList_GET_ITEM(leg_names.get(), i);
            if (!map.adds_quietly(key)) group.note_code();
            map.add(key, i == slot ? names.one : names.zero);
        }
    } else {
        group.note_code();
        Ref block = one_hot_legs(slot);
        Ref leg_map = zip_dict(leg_names.get(), block.get());
        require_status(PyDict_Update(map.dict().get(), leg_map.get()));
    }

    Ref trailing_names = attribute_slice(group, self, names.trailing_flags);
    if (plain_names(trailing_names.get())) {
        draw_flags(group, map, trailing_names.get());
        AnimalDraw thinned;
        if (group.ran_code()) self.end();
        if (may_thin && surely_hidden(self) && thin_gathered(group, map, &thinned)) return thinned;
        group.release();
    } else {
        group.release();
        PendingMap trailing;
        draw_flags(group, trailing, trailing_names.get());
        group.release();
        require_status(PyDict_Update(map.dict().get(), trailing.dict().get()));
    }

    // The number of gathered bits is what walking the dict made of them gives.
    std::uint32_t ones = 0;
    if (gathered_bits(map, &ones)) {
        Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(ones)));
        return AnimalDraw{monster_name(number.get()), std::move(map.dict()), false,
                          AttributeBits{kAllShown, ones, true}};
    }
    Ref& built = map.dict();
    AttributeBits bits;
    Ref number = attribute_number(built.get(), &bits);
    return AnimalDraw{monster_name(number.get()), std::move(built), false, bits};
}

Ref monster_sample_animal(PyObject* const* args) {
    StepView self(args[0]);
    AnimalDraw animal = synthesize(self, false);
    return pair(animal.name.get(), animal.map.get());
}

const MethodSpec kSampleAnimal{"_sample_animal",     "MonsterZoo._sample_animal", "(self)", {&Names::self}, 1, 1, false,
                               monster_sample_animal};

}  // namespace

bool synthesize_own(StepView& self, AnimalDraw* out) {
    if (!runs_own(self, StepName::_sample_animal, monster_sample_animal)) return false;
    *out = synthesize(self, true);
    return true;
}

void fill_monster_zoo_namespace(PyObject* ns) {
    dict_set(ns, names._sample_animal, make_function(kSampleAnimal).get());
}

void forget_monster_slices() noexcept {
    for (PyObject*& kept : lasting_slices) kept = nullptr;
}

}  // namespace zoo
