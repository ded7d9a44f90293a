// The methods and class attributes of Zoo.
#include "env/zoo_env.hpp"

#include <cstdint>
#include <iterator>

#include "data/random_source.hpp"
#include "env/pending_map.hpp"
#include "core/attributes.hpp"
#include "core/concepts.hpp"
#include "core/dict_items.hpp"
#include "core/dict_versions.hpp"
#include "core/function.hpp"
#include "core/names.hpp"
#include "core/namespace.hpp"
#include "core/numpy_types.hpp"

namespace zoo {

namespace {

bool plainly_false(PyObject* complete) { return complete == Py_False || complete == Py_None || complete == names.zero; }

}  // namespace

bool surely_hidden(StepView& env) { return plainly_false(env.peek(StepName::complete)); }

bool surely_hidden(PyObject* env) { return plainly_false(peek_attribute(env, StepName::complete)); }

namespace {

// A concept's definition dict, in the order of its requirements.
Ref make_definition(const Concept& concept) {
    Ref definition = Ref::steal(PyDict_New());
    for (std::size_t i = 0; i < concept.count; ++i) {
        const Requirement& e = concept.requirements[i];
        Ref key = Ref::steal(PyUnicode_InternFromString(e.attribute));
        Ref value = Ref::steal(small_int(e.value));
        dict_set(definition.get(), key.get(), value.get());
    }
    return definition;
}

[[noreturn]] void raise_value_error(PyObject* message) {
    PyErr_SetObject(PyExc_ValueError, message);
    throw PythonError{};
}

// ---- __init__ -------------------------------------------------------------------------

Ref zoo_init(PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* concept = args[1];
    PyObject* complete = args[2];

    Ref definitions = getattr(self, names._concept_def);
    Ref keys = call_method0(definitions.get(), names.keys);
    Ref concepts = Ref::steal(PySequence_List(keys.get()));
    setattr(self, names.concepts, concepts.get());

    concepts = getattr(self, names.concepts);
    if (!require_status(PySequence_Contains(concepts.get(), concept))) {
        concepts = getattr(self, names.concepts);
        Ref listed = Ref::steal(PyObject_Format(concepts.get(), names.empty));
        raise_value_error(Ref::steal(PyUnicode_Concat(names.known_concepts_are, listed.get())).get());
    }
    setattr(self, names.concept, concept);
    setattr(self, names.complete, complete);

    Ref data_class = module_global(names.ZooData);
    Ref data = call0(data_class.get());
    setattr(self, names._orig_data, data.get());
    data = getattr(self, names._orig_data);
    Ref attributes = getattr(data.get(), names.attributes);
    setattr(self, names.attributes, attributes.get());
    return Ref::borrow(Py_None);
}

// ---- _observation -----------------------------------------------------------------------

[[noreturn]] void raise_need_more_values(Py_ssize_t found) {
    raise_error(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

[[noreturn]] void raise_too_many_values() {
    raise_error(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
}

// name, map = draw, for anything but a tuple or a list.
ZOO_COLD AnimalDraw unpack_iterable(PyObject* draw) {
    Ref iterator = Ref::steal(PyObject_GetIter(draw));
    AnimalDraw result;
    result.name = Ref::steal_or_null(PyIter_Next(iterator.get()));
    if (!result.name) {
        if (PyErr_Occurred()) throw PythonError{};
        raise_need_more_values(0);
    }
    result.map = Ref::steal_or_null(PyIter_Next(iterator.get()));
    if (!result.map) {
        if (PyErr_Occurred()) throw PythonError{};
        raise_need_more_values(1);
    }
    if (Ref extra = Ref::steal_or_null(PyIter_Next(iterator.get()))) raise_too_many_values();
    if (PyErr_Occurred()) throw PythonError{};
    return result;
}

// name, map = draw
AnimalDraw unpack_draw(PyObject* draw) {
    if (PyTuple_CheckExact(draw) || PyList_CheckExact(draw)) {
        const Py_ssize_t size = Py_SIZE(draw);
        if (size > 2) raise_too_many_values();
        if (size < 2) raise_need_more_values(size);
        PyObject* const* items = PyTuple_CheckExact(draw) ? &PyTuple_GET_ITEM(draw, 0) : &PyList_GET_ITEM(draw, 0);
        return {Ref::borrow(items[0]), Ref::borrow(items[1]), false, AttributeBits{}};
    }
    return unpack_iterable(draw);
}

// A new dict of the keys of `map` whose hiding draw falls below one half: one draw per key,
// in iteration order, whatever the earlier draws gave.
ZOO_COLD Ref hide_attributes_of_any(PyObject* map) {
    Ref shown = new_dict();
    Ref iterator = Ref::steal(PyObject_GetIter(map));
    while (Ref key = Ref::steal_or_null(PyIter_Next(iterator.get()))) {
        DrawGroup group;
        if (!draw_keeps(group)) continue;
        group.release();
        Ref value = Ref::steal(PyObject_GetItem(map, key.get()));
        dict_set(shown.get(), key.get(), value.get());
    }
    if (PyErr_Occurred()) throw PythonError{};
    return shown;
}

// Whether `map` is as it was at `version`; without dict versions, never known to be.
bool unchanged_since(PyObject* map, std::uint64_t version) { return version != 0 && changes_of(map) == version; }

// The map's change count, following it from now on; 0 (never unchanged) if it cannot be.
std::uint64_t version_of(PyObject* map) {
    const std::uint64_t* changes = follow_dict(map);
    return changes ? *changes : 0;
}

// Whether the map may differ from what was read of it at `version`: only code run since the
// group began (by a draw, or by adding a kept entry) can have changed it.
bool may_have_changed(const DrawGroup& group, PyObject* map, std::uint64_t version) {
    return group.ran_code() && !unchanged_since(map, version);
}

// What hiding a plain dict has gathered: the entries kept so far, and their places in the
// walk, from which the new dict's bits are told at the end.
struct Thinning {
    PendingMap shown;
    std::uint32_t places = 0;  // bit i: the entry at walk position i was kept
    bool all_placed = true;    // no kept entry lies beyond the mask

    // map[key] is kept; `at` is the key's place in the walk. Adding it may run code
    // (hashing a key other than str, a collection started by making the dict), which may
    // change the map: the group then notes that code ran, as after an ordinary draw, so
    // that the map is checked before anything more read of it is used.
    void keep(DrawGroup& group, Py_ssize_t at, PyObject* key, PyObject* value) {
        if (!shown.adds_quietly(key)) group.note_code();
        shown.add(key, value);
        if (at < kStandardAttributes) places |= std::uint32_t{1} << at;
        else all_placed = false;
    }

    // What the new dict holds, when every kept key is the standard name of its place and
    // every kept value a standard attribute's.
    AttributeBits bits() const {
        AttributeBits result;
        const int count = shown.waiting();
        int used = 0;
        if (!all_placed) return result;
        for (int at = 0; at < kStandardAttributes; ++at) {
            if (!(places >> at & 1u)) continue;
            if (used == count) return result;  // the entries went into the dict at once
            const int bit = shown.bit(used);
            if (shown.key(used++) != standard_name(at) || bit < 0) return result;
            result.ones |= static_cast<std::uint32_t>(bit) << at;
        }
        if (used != count) return result;
        result.shown = places;
        result.known = true;
        return result;
    }

    Ref finish(DrawGroup& group, AttributeBits* out) {
        group.release();
        *out = bits();
        return std::move(shown.dict());
    }
};

// map[key] for a kept entry whose walked value is `value`. Looking up an exact str runs no
// code, so the walked value stands while the map is unchanged; any other key is hashed and
// compared by the look-up as the walk's own map[key] would, which may run code.
Ref kept_value(DrawGroup& group, PyObject* map, PyObject* key, Ref value, std::uint64_t version) {
    if (PyUnicode_CheckExact(key) && !may_have_changed(group, map, version)) return value;
    group.note_code();
    value.reset();
    return Ref::steal(PyObject_GetItem(map, key));
}

// Hiding a plain dict walked in place, from walk position `pos` with `visited` entries
// behind it. A draw may run code that changes the map; the walk then fails where iterating
// it would: at the next step of the walk.
Ref hide_by_walking(DrawGroup& group, PyObject* map, Py_ssize_t size, Py_ssize_t pos, Py_ssize_t visited,
                    Thinning& thinning, AttributeBits* bits) {
    PyObject *k, *v;
    for (;;) {
        if (PyDict_GET_SIZE(map) != size) {
            group.release();
            raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        if (!PyDict_Next(map, &pos, &k, &v)) break;
        if (++visited > size) {
            group.release();
            raise_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
        }
        // Held across the draw, which may run code that drops them from the map; released
        // only after it, when a draw that ran code has let the lock go.
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        const std::uint64_t version = version_of(map);
        if (!draw_keeps(group)) continue;
        value = kept_value(group, map, key.get(), std::move(value), version);
        thinning.keep(group, visited - 1, key.get(), value.get());
    }
    return thinning.finish(group, bits);
}

// How many entries of a plain dict are read before its draws.
constexpr Py_ssize_t kReadRoom = 32;

// A plain dict of at most kReadRoom entries, read before the first draw.
Ref hide_read_entries(PyObject* map, Py_ssize_t size, AttributeBits* bits, DrawGroup& group) {
    Thinning thinning;
    // Borrowed: the map holds them for as long as it is unchanged, which is checked before
    // each is used once any code may have run (a draw, or adding a kept entry). One array,
    // so that a step of the loops below reads one place.
    struct Entry {
        PyObject* key;
        PyObject* value;
        Py_ssize_t after;  // the walk position behind the entry
    } entries[kReadRoom];
    Py_ssize_t pos = 0, n = 0;
    bool str_keys = true;
    while (n < size && PyDict_Next(map, &pos, &entries[n].key, &entries[n].value)) {
        str_keys = str_keys && PyUnicode_CheckExact(entries[n].key);
        entries[n++].after = pos;
    }
    // n == size: a dict walks exactly as many entries as it holds.
    // When every draw is made here, no code runs between them, so the map stays as read:
    // the draws are made together, and what they keep gathered after them, which runs no
    // code either while the keys are str and the kept entries fit the gathering room.
    if (str_keys && n <= PendingMap::kRoom) {
        if (BitGen* g = native_random_bits(group)) {
            std::uint32_t kept = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (g->next_double(g->state) < kShownBelow) kept |= std::uint32_t{1} << i;
            }
            group.release();
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (kept >> i & 1u) thinning.keep(group, i, entries[i].key, entries[i].value);
            }
            return thinning.finish(group, bits);
        }
    }
    // One draw at a time, the map looked at again after each; the walk takes over if it changed.
    const std::uint64_t version = version_of(map);
    for (Py_ssize_t i = 0;; ++i) {
        if (may_have_changed(group, map, version)) {
            return hide_by_walking(group, map, size, i ? entries[i - 1].after : 0, i, thinning, bits);
        }
        if (i == n) break;
        Ref key = Ref::borrow(entries[i].key);
        Ref value = Ref::borrow(entries[i].value);
        if (!draw_keeps(group)) continue;
        value = kept_value(group, map, key.get(), std::move(value), version);
        thinning.keep(group, i, key.get(), value.get());
    }
    return thinning.finish(group, bits);
}

// The same for a plain dict. *bits tells what the new dict holds when the map held standard
// attributes in their order.
// Little runs between two draws: the entries are read before the first, and while no draw
// has run code (or the map keeps its version) they are what walking it would give; the new
// dict is filled after the last draw. Once the map may have changed, the walk takes over
// where it stands, after the last draw too, as iterating would look once more.
// With `unshared`, the map is a remembered one of the module's that nobody else holds, and
// *bits on entry tells what it holds.
ZOO_NOINLINE Ref hide_attributes(PyObject* map, bool unshared, AttributeBits* bits) {
    const AttributeBits held = *bits;
    *bits = AttributeBits{};
    if (!PyDict_CheckExact(map)) return hide_attributes_of_any(map);
    DrawGroup group;
    if (unshared) {
        if (Ref shown = hide_standard(held, bits, group)) return shown;
    }
    const Py_ssize_t size = PyDict_GET_SIZE(map);
    if (size <= kReadRoom) return hide_read_entries(map, size, bits, group);
    Thinning thinning;
    return hide_by_walking(group, map, size, 0, 0, thinning, bits);
}

ZOO_COLD bool equals_minus_one(PyObject* r) {
    Ref equal = Ref::steal(PyObject_RichCompare(r, names.minus_one, Py_EQ));
    return truth(equal.get());
}

bool is_repeat(StepView& env, PyObject* r) {
    if (r == names.zero) return false;  // the interpreter's own 0, as action passes it
    if (r == names.minus_one) return true;
    if (PyLong_CheckExact(r)) {
        int overflow = 0;
        return PyLong_AsLongAndOverflow(r, &overflow) == -1 && !overflow;
    }
    if (PyFloat_CheckExact(r)) return PyFloat_AS_DOUBLE(r) == -1.0;
    env.end();
    return equals_minus_one(r);
}

// Zoo._sample_animal: self._orig_data.sample(), passed on unchanged.
Ref zoo_sample_animal(PyObject* const* args) {
    Ref data = read_attribute(args[0], StepName::_orig_data);
    return call_method(data.get(), StepName::sample);
}

// name, x = self._sample_animal(). When the source is one of this module's own, its animal
// comes without the tuple: perhaps as a shared table map, perhaps thinned already (when the
// environment surely hid attributes right after the draw).
AnimalDraw fetch_animal(StepView& env) {
    PyObject* self = env.object();
    AnimalDraw animal;
    if (runs_own(env, StepName::_sample_animal, zoo_sample_animal)) {
        // self._orig_data.sample(), passed on unchanged.
        Ref data = read_attribute(env, StepName::_orig_data);
        if (draw_own_sample(data.get(), HidesNow{surely_hidden, &env}, &animal)) return animal;
        Ref draw = call_method(data.get(), StepName::sample);
        return unpack_draw(draw.get());
    }
    if (synthesize_own(env, &animal)) return animal;
    env.end();
    Ref draw = call_method(self, StepName::_sample_animal);
    return unpack_draw(draw.get());
}

// not self.complete; a plainly false value, or True itself, is seen without running code.
bool hides(StepView& env) {
    PyObject* complete = env.peek(StepName::complete);
    if (plainly_false(complete)) return true;
    if (complete == Py_True) return false;
    env.end();
    return !truth(read_attribute(env.object(), StepName::complete).get());
}

// self._observation(r) on a view of self.
Ref observe(StepView& env, PyObject* r) {
    if (is_repeat(env, r)) return read_attribute(env, StepName::_last_x);

    // No draw group is held here: each ends in the function that drew (a thinned animal had
    // its hiding draws made with its own, `complete` being plainly false right after them).
    AnimalDraw animal = fetch_animal(env);
    if (animal.shared && !surely_hidden(env)) {
        // The map is handed out: a copy, made before `complete` is read, as the animal's
        // own conversion would have made it.
        animal.map = Ref::steal(PyDict_Copy(animal.map.get()));
        animal.shared = false;
    }
    // Making a map, here or with the draws, may collect garbage: a stretch of its own follows
    // each. A remembered map handed on as it is made nothing.
    if (!animal.shared) env.retake();
    if (!animal.thinned && hides(env)) {
        animal.map = hide_attributes(animal.map.get(), animal.shared, &animal.bits);
    } else if (animal.shared) {
        animal.map = Ref::steal(PyDict_Copy(animal.map.get()));
    }
    // Noting the map may follow it in the place that followed this object's dict: a store
    // through a view taken before would take that place's count for its own.
    note_map(animal.map.get(), animal.bits);
    env.retake();
    // Written only now, after everything that can fail, and in this order.
    write_attribute(env, StepName::_last_x, animal.map.get());
    write_attribute(env, StepName::_last_name, animal.name.get());
    return std::move(animal.map);
}

Ref zoo_observation(PyObject* const* args) {
    StepView env(args[0]);
    return observe(env, args[1]);
}

// ---- action -------------------------------------------------------------------------------

// shown == required by the interpreter's rules (identity first). Integers of the interpreter and
// numpy's integer scalars (a monster's flags) compare by value, as their own == would, but
// without a trip through numpy's comparison machinery.
bool values_equal(PyObject* shown, PyObject* required) {
    if (shown == required) return true;
    long a = 0, b = 0;
    if (integer_by_value(shown, &a) && integer_by_value(required, &b)) return a == b;
    return require_status(PyObject_RichCompareBool(shown, required, Py_EQ)) != 0;
}

// observation.items() >= definition.items() for two plain dicts, without making the views:
// the sizes first, then each required entry in order must be present and identical or equal.
bool satisfies(PyObject* observation, PyObject* definition) {
    if (PyDict_GET_SIZE(observation) < PyDict_GET_SIZE(definition)) return false;
    const Py_ssize_t size = PyDict_GET_SIZE(definition);
    Py_ssize_t pos = 0, visited = 0;
    PyObject *k, *v;
    while (PyDict_Next(definition, &pos, &k, &v)) {
        if (++visited > size) {
            raise_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
        }
        Ref key = Ref::borrow(k);
        Ref required = Ref::borrow(v);
        PyObject* found = PyDict_GetItemWithError(observation, key.get());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw PythonError{};
            return false;
        }
        Ref shown = Ref::borrow(found);
        // Comparing may run code that changes either dict; the walk notices as iteration would.
        if (!values_equal(shown.get(), required.get())) return false;
        if (PyDict_GET_SIZE(definition) != size) {
            raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
    return true;
}

// _last_x.items() >= _concept_def[concept].items() for a last observation of any type:
// its items() first, then the definition's.
ZOO_COLD Ref membership_of_any(PyObject* self, PyObject* observation) {
    Ref shown_items = call_method0(observation, names.items);
    Ref definitions = read_attribute(self, StepName::_concept_def);
    Ref concept = read_attribute(self, StepName::concept);
    Ref definition = Ref::steal(PyObject_GetItem(definitions.get(), concept.get()));
    Ref required_items = call_method0(definition.get(), names.items);
    return Ref::steal(PyObject_RichCompare(shown_items.get(), required_items.get(), Py_GE));
}

// The same for a dict observation and a definition that is not a plain dict.
ZOO_COLD Ref compare_item_views(PyObject* observation, PyObject* definition) {
    Ref shown_items = call_method0(observation, names.items);
    Ref required_items = call_method0(definition, names.items);
    return Ref::steal(PyObject_RichCompare(shown_items.get(), required_items.get(), Py_GE));
}

// The membership of the animal shown last in the target concept:
// _last_x.items() >= _concept_def[concept].items(). For a plain dict, making its view can
// wait until the definition is known: nothing can observe it.
Ref membership(StepView& env) {
    PyObject* self = env.object();
    // The three reads run no code when all are remembered; else each is read in its turn.
    PyObject* peeked[3] = {env.peek(StepName::_last_x), env.peek(StepName::_concept_def), env.peek(StepName::concept)};
    const bool quiet = peeked[0] && peeked[1] && peeked[2];
    if (!quiet) env.end();
    Ref observation = quiet ? Ref::borrow(peeked[0]) : read_attribute(self, StepName::_last_x);
    if (!PyDict_CheckExact(observation.get())) {
        env.end();
        return membership_of_any(self, observation.get());
    }
    Ref definitions = quiet ? Ref::borrow(peeked[1]) : read_attribute(self, StepName::_concept_def);
    Ref concept = quiet ? Ref::borrow(peeked[2]) : read_attribute(self, StepName::concept);
    PyObject* remembered = remembered_item(definitions.get(), concept.get());
    if (remembered == nullptr) env.end();
    Ref definition = remembered ? Ref::borrow(remembered) : dict_item(definitions.get(), concept.get());
    if (!PyDict_CheckExact(definition.get())) {
        env.end();
        return compare_item_views(observation.get(), definition.get());
    }
    // A map this module made and nobody has changed since: its bits answer at once.
    bool holds = false;
    if (!test_by_bits(definition.get(), noted_bits(observation.get()), &holds)) {
        env.end();
        holds = satisfies(observation.get(), definition.get());
    }
    return Ref::borrow(holds ? Py_True : Py_False);
}

// -(y != c) by the generic operations.
ZOO_COLD Ref generic_reward(PyObject* y, PyObject* c) {
    Ref differs = Ref::steal(PyObject_RichCompare(y, c, Py_NE));
    // A numpy label compares to a numpy bool, which refuses unary minus; its truth value
    // is the answer, and the reward stays an exact int.
    if (is_numpy_bool(differs.get())) return Ref::borrow(truth(differs.get()) ? names.minus_one : names.zero);
    return Ref::steal(PyNumber_Negative(differs.get()));
}

// -(y != c): 0 for a right label, -1 for a wrong one.
Ref reward(StepView& env, PyObject* y, PyObject* c) {
    if (PyBool_Check(c)) {
        const long truth_value = c == Py_True;
        if (PyLong_CheckExact(y) || PyBool_Check(y)) {
            int overflow = 0;
            const long label = PyLong_AsLongAndOverflow(y, &overflow);
            if (!overflow) return Ref::borrow(label != truth_value ? names.minus_one : names.zero);
        } else if (PyFloat_CheckExact(y)) {
            return Ref::borrow(PyFloat_AS_DOUBLE(y) != static_cast<double>(truth_value) ? names.minus_one : names.zero);
        }
    }
    env.end();
    return generic_reward(y, c);
}

// The truth value of the last observation; a plain dict's needs no call.
bool shows_something(StepView& env, PyObject* observation) {
    if (PyDict_CheckExact(observation)) return PyDict_GET_SIZE(observation) != 0;
    env.end();
    return truth(observation);
}

// y in answers. The usual labels, the interpreter's own 0 and 1, are found by identity in
// the first slot their hash gives when the answers are a plain set; a set finds an
// identical key there before comparing anything, so that is its answer too.
bool is_answer(StepView& env, PyObject* answers, PyObject* y) {
    if (PySet_CheckExact(answers) && (y == names.zero || y == names.one)) {
        // PySetObject and setentry are laid out alike in 3.11 to 3.15 (0 and 1 in slots 0, 1).
        const auto* set = reinterpret_cast<PySetObject*>(answers);
        const Py_hash_t hash = y == names.one;  // hash(n) is n for small n
        if (set->table[hash & set->mask].key == y) return true;
    }
    env.end();
    return require_status(PySequence_Contains(answers, y)) != 0;
}

Ref zoo_action(PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* y = args[1];
    // One check of self's attributes for as long as nothing runs code.
    StepView env(self);
    Ref answers = read_attribute(env, StepName::Y);
    if (!is_answer(env, answers.get(), y)) {
        raise_value_error(names.unrecognized_action);
    }
    answers.reset();

    Ref r;
    if (shows_something(env, read_attribute(env, StepName::_last_x).get())) {
        Ref c = membership(env);
        r = reward(env, y, c.get());
    } else {
        r = Ref::borrow(names.zero);
    }
    if (runs_own(env, StepName::_observation, zoo_observation)) {
        Ref x = observe(env, r.get());
        return pair(r.get(), x.get());
    }
    Ref x = call_method(self, StepName::_observation, r.get());
    return pair(r.get(), x.get());
}

// ---- name -----------------------------------------------------------------------------------

Ref zoo_name(PyObject* const* args) { return read_attribute(args[0], StepName::_last_name); }

const MethodSpec kInit{"__init__",
                       "Zoo.__init__",
                       "(self, concept, complete=True)",
                       {&Names::self, &Names::concept, &Names::complete},
                       3,
                       2,
                       true,
                       zoo_init};
const MethodSpec kAction{"action", "Zoo.action", "(self, y)", {&Names::self, &Names::y}, 2, 2, false, zoo_action};
const MethodSpec kName{"name", "Zoo.name", "(self)", {&Names::self}, 1, 1, false, zoo_name};
const MethodSpec kObservation{"_observation", "Zoo._observation", "(self, r)", {&Names::self, &Names::r}, 2, 2,
                              false,          zoo_observation};
const MethodSpec kSampleAnimal{"_sample_animal", "Zoo._sample_animal", "(self)", {&Names::self}, 1, 1, false,
                               zoo_sample_animal};

}  // namespace

void fill_zoo_namespace(PyObject* ns) {
    Ref answers = Ref::steal(PySet_New(nullptr));
    require_status(PySet_Add(answers.get(), Ref::steal(small_int(0)).get()));
    require_status(PySet_Add(answers.get(), Ref::steal(small_int(1)).get()));
    dict_set(ns, names.Y, answers.get());
    Ref definitions[std::size(kConcepts)];
    for (std::size_t i = 0; i < std::size(kConcepts); ++i) {
        definitions[i] = make_definition(kConcepts[i]);
        Ref attribute = Ref::steal(PyUnicode_InternFromString(kConcepts[i].class_attribute));
        dict_set(ns, attribute.get(), definitions[i].get());
    }

    // _concept_def holds the very definition dicts just stored, in its own order.
    Ref by_name = Ref::steal(PyDict_New());
    for (int at = 0; at < static_cast<int>(std::size(kConcepts)); ++at) {
        for (std::size_t i = 0; i < std::size(kConcepts); ++i) {
            if (kConcepts[i].listed_at != at) continue;
            Ref key = Ref::steal(PyUnicode_InternFromString(kConcepts[i].name));
            dict_set(by_name.get(), key.get(), definitions[i].get());
        }
    }
    dict_set(ns, names._concept_def, by_name.get());
    dict_set(ns, names._last_x, Py_None);
    dict_set(ns, names._last_name, Py_None);

    dict_set(ns, names.__init__, make_function(kInit).get());
    dict_set(ns, names.action, make_function(kAction).get());
    dict_set(ns, names.name, make_function(kName).get());
    dict_set(ns, names._observation, make_function(kObservation).get());
    dict_set(ns, names._sample_animal, make_function(kSampleAnimal).get());
}

}  // namespace zoo
