// Attribute access on the step path.
//
// A step reads the same dozen attributes of the same two objects (the environment and its
// ZooData) again and again, and nearly never finds anything changed. So the look-ups of
// an object are remembered together with what they depend on: the object's dict, at its
// current change count, and the object's type, at its current version tag. A dict's count
// moves on with every change and a type gets a new tag when it or a base changes, so while
// both match, every remembered look-up gives what a fresh one would. The values are
// borrowed: the unchanged dict or type holds them.
//
// Nothing is remembered for objects whose look-ups could run code (a __getattr__, a
// custom __setattr__, keys other than str in the instance dict); they, attributes that
// are data descriptors, and names the type binds to an object of a mutable class (which
// could become a descriptor later without the type hearing of it) take the general route.
#include "core/attributes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/address_table.hpp"
#include "core/dict_items.hpp"
#include "core/dict_versions.hpp"
#include "core/function.hpp"

namespace zoo {

namespace {

// The names of StepName, in its order.
constexpr PyObject* Names::* kStepNames[] = {
    &Names::sample,       &Names::_convert,       &Names::attributes, &Names::_orig_data,   &Names::Y,
    &Names::_last_x,      &Names::_last_name,     &Names::complete,   &Names::_concept_def, &Names::concept,
    &Names::_observation, &Names::_sample_animal,
};
constexpr int kStepNameCount = static_cast<int>(std::size(kStepNames));
static_assert(static_cast<int>(StepName::_sample_animal) == kStepNameCount - 1);

PyObject* name_of(StepName name) { return names.*kStepNames[static_cast<int>(name)]; }

// What obj.<name> is, for one name.
struct Lookup {
    PyObject* value = nullptr;           // the attribute's value; null when not plain
    const MethodSpec* method = nullptr;  // or this module's method, found on the type
    bool writable = false;               // setting it stores into the instance dict
    bool in_dict = false;                // value is the instance dict's entry
};

// The remembered look-ups of one object. Each use reads the first cache line (the
// identities and every look-up's flags) and the line of one target; a ZooData's targets
// share one line. So the entries of the many objects that a vector of environments steps
// through stay few lines each.
// Vouched for by the object's identity, its dict's identity and counter, and its type's
// identity and version tag; the values are borrowed from the unchanged dict or type.
struct alignas(64) Entry {
    // Identities, matched against a live object before anything else is trusted.
    PyObject* obj = nullptr;
    PyTypeObject* type = nullptr;
    PyObject** slot = nullptr;  // where obj keeps its dict: fixed by its type's layout
    PyObject* dict = nullptr;
    const std::uint64_t* dict_changes = nullptr;  // the dict's change count, and its value
    std::uint64_t seen = 0;
    unsigned int type_version = 0;
    std::array<std::uint8_t, kStepNameCount> flags{};
    std::array<const void*, kStepNameCount> targets{};  // a value, or a MethodSpec
    // Where stores into the dict may go unheard (3.13.0): its inline attributes as remembered,
    // and the place of each remembered value there (by the name's index).
    InlineSnapshot inline_attributes;
    std::array<std::int8_t, kStepNameCount> places{};
    std::uint32_t placed = 0;  // bit i: places[i] is where name i's value lies

    bool empty() const noexcept { return obj == nullptr; }

    enum : std::uint8_t { kValue = 1, kMethod = 2, kWritable = 4, kInDict = 8 };

    // The parts of Lookup, for obj.<name>.
    PyObject* value(StepName name) const {
        const int i = static_cast<int>(name);
        return flags[i] & kValue ? static_cast<PyObject*>(const_cast<void*>(targets[i])) : nullptr;
    }
    const MethodSpec* method(StepName name) const {
        const int i = static_cast<int>(name);
        return flags[i] & kMethod ? static_cast<const MethodSpec*>(targets[i]) : nullptr;
    }
    bool has(StepName name, std::uint8_t flag) const { return flags[static_cast<int>(name)] & flag; }

    void remember(int i, const Lookup& l) {
        flags[i] = static_cast<std::uint8_t>((l.value ? kValue : 0) | (l.method ? kMethod : 0) |
                                             (l.writable ? kWritable : 0) | (l.in_dict ? kInDict : 0));
        targets[i] = l.value ? static_cast<const void*>(l.value) : static_cast<const void*>(l.method);
    }
};
static_assert(offsetof(Entry, targets) == 64, "the identities and flags fill one cache line");

// Two entries for each address hash, and four times as many sets as a vector of 256
// environments with their ZooData needs, so that they seldom share a set and each keeps
// its entry.
constexpr int kSetBits = 11;
AddressTable<Entry, kSetBits, 2> entries;

// The entry that now describes obj, or the one to describe it from now on.
Entry& entry_for(PyObject* obj) {
    return entries.place(entries.slot_of(obj), [obj](const Entry& e) { return e.obj == obj; });
}

bool immutable(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE); }

// A type's tag is valid while it is not 0 (3.13 no longer keeps a flag for it).
// So in 3.14 and 3.15; type changes are seen through the tag, not through type watchers.
bool has_valid_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 && type->tp_version_tag != 0;
#endif
}

bool ordinary_type(PyTypeObject* type) {
    return type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr;
}

// Only 3.13 keeps attributes inline with stores that may go unheard.
constexpr bool kInlineUnheard = PY_VERSION_HEX >= 0x030D0000;

// Whether the inline attributes of e's dict still hold what e remembers from the dict: the
// same places set in the same order, the remembered values at theirs.
bool inline_unchanged(const Entry& e) {
    if (!e.inline_attributes.holds(e.dict)) return false;
    for (std::uint32_t rest = e.placed; rest != 0; rest &= rest - 1) {
        const int i = __builtin_ctz(rest);
        if (e.inline_attributes.value_at(e.places[i]) != e.targets[i]) return false;
    }
    return true;
}

// Notes where e's dict keeps each remembered value inline; false if one place is not
// known for certain (the value held at several places), when e cannot be kept.
bool place_inline_values(Entry& e) {
    e.placed = 0;
    if (!e.inline_attributes.take(e.dict)) return false;
    if (e.inline_attributes.empty()) return true;
    for (int i = 0; i < kStepNameCount; ++i) {
        if (!(e.flags[i] & Entry::kInDict)) continue;
        const int place = e.inline_attributes.place_of(static_cast<PyObject*>(const_cast<void*>(e.targets[i])));
        if (place < 0) return false;
        e.places[i] = static_cast<std::int8_t>(place);
        e.placed |= std::uint32_t{1} << i;
    }
    return true;
}

// After obj.<name> was stored through the dict: the inline attributes taken again, and the
// place of the one stored; every place again if the array is another one.
bool note_inline_store(Entry& e, StepName name) {
    const void* before = e.inline_attributes.array();
    if (!e.inline_attributes.take(e.dict)) return false;
    if (e.inline_attributes.empty()) return true;
    if (e.inline_attributes.array() != before) return place_inline_values(e);
    const int i = static_cast<int>(name);
    // A key keeps its place in one array: a value stored again lies where the one it replaced lay.
    if ((e.placed >> i & 1u) && e.inline_attributes.value_at(e.places[i]) == e.targets[i]) return true;
    const int place = e.inline_attributes.place_of(static_cast<PyObject*>(const_cast<void*>(e.targets[i])));
    if (place < 0) return false;
    e.places[i] = static_cast<std::int8_t>(place);
    e.placed |= std::uint32_t{1} << i;
    return true;
}

// The entry of obj if it still describes obj, else null.
Entry* valid_entry(PyObject* obj) {
    auto& ways = entries.set(entries.slot_of(obj));
    Entry& e = ways[0].obj == obj ? ways[0] : ways[1];
    PyTypeObject* type = Py_TYPE(obj);
    // A change to the type or a base resets its tag to 0, never a tag given out before.
    if (e.obj != obj || e.type != type || type->tp_version_tag != e.type_version) return nullptr;
    PyObject* dict = *e.slot;
    if (dict != e.dict || *e.dict_changes != e.seen) return nullptr;
    if constexpr (kInlineUnheard) {
        if (!e.inline_attributes.empty() && !inline_unchanged(e)) return nullptr;
    }
    return &e;
}

// Looks every step name up afresh and remembers the results; null if obj is not one whose
// look-ups can be remembered. Once the dict exists this runs no code: type look-ups, and
// look-ups by str in a dict of str keys.
ZOO_NOINLINE Entry* fill_entry(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!ordinary_type(type)) return nullptr;
    // Makes the dict of an instance that still keeps its attributes inline (the same dict
    // that reading obj.__dict__ would make), and so may collect garbage: done first.
    // 3.14 and 3.15 declare it as before (cpython/object.h) and make the same dict as __dict__.
    PyObject** slot = _PyObject_GetDictPtr(obj);
    PyObject* dict = slot ? *slot : nullptr;
    if (dict == nullptr || !str_keys_only(dict)) return nullptr;
    const std::uint64_t* changes = follow_dict_checking_inline(dict);
    if (changes == nullptr) return nullptr;
    Entry& e = entry_for(obj);
    e.obj = nullptr;
    e.flags = {};
    e.targets = {};
    for (int i = 0; i < kStepNameCount; ++i) {
        PyObject* name = names.*kStepNames[i];
        Lookup lookup;
        PyObject* descr = _PyType_Lookup(type, name);                    // gives the type a tag if it has none
        if (descr && Py_TYPE(descr)->tp_descr_set != nullptr) continue;  // a data descriptor
        if (descr && !immutable(Py_TYPE(descr))) continue;               // may become one
        lookup.writable = true;
        if (PyObject* value = PyDict_GetItemWithError(dict, name)) {
            lookup.value = value;
            lookup.in_dict = true;
        } else if (PyErr_Occurred()) {
            throw PythonError{};
        } else if (descr != nullptr) {
            if (const MethodSpec* spec = function_spec(descr)) lookup.method = spec;
            else if (Py_TYPE(descr)->tp_descr_get == nullptr) lookup.value = descr;
        }
        e.remember(i, lookup);
    }
    if (!has_valid_tag(type)) return nullptr;
    e.obj = obj;
    e.type = type;
    e.type_version = type->tp_version_tag;
    e.slot = slot;
    e.dict = dict;
    e.dict_changes = changes;
    e.seen = *changes;
    if (!place_inline_values(e)) {
        e.obj = nullptr;
        return nullptr;
    }
    return &e;
}

// The entry of obj, brought up to date; null for objects that take the general route.
inline Entry* current_entry(PyObject* obj) {
    Entry* e = valid_entry(obj);
    return e ? e : fill_entry(obj);
}

// The body of obj.<name> when it is this module's method with n_params parameters (the
// instance included), found on the type and not shadowed by the instance; null otherwise.
MethodBody own_method(PyObject* obj, StepName name, int n_params) {
    if constexpr (kRememberLookups) {
        if (Entry* e = current_entry(obj)) {
            const MethodSpec* method = e->method(name);
            if (method && method->n_params == n_params) return method->body;
        }
    }
    return nullptr;
}

// Whether the entry remembers obj.<name> as this module's method with this body.
bool has_body(const Entry* e, StepName name, MethodBody body) {
    const MethodSpec* method = e ? e->method(name) : nullptr;
    return method && method->body == body;
}

// obj.<name> = value stored straight into its place among e's inline attributes (3.13.0),
// where the dict's store puts it: a value replaced in place, the order of the places
// unchanged, nobody but this module to tell. False, with nothing done, where that is not so.
bool stores_inline(Entry& e, StepName name, PyObject* value) {
    if constexpr (kInlineUnheard) {
        const int i = static_cast<int>(name);
        if (e.inline_attributes.empty() || !(e.placed >> i & 1u)) return false;
        PyObject** slot = e.inline_attributes.slot_at(e.places[i]);
        // A dict the collector does not track yet would start to be by the store.
        if (*slot != e.targets[i] || !PyObject_GC_IsTracked(e.dict) || !heard_only_here(e.dict)) return false;
        heard_here(e.dict);
        PyObject* old = *slot;
        *slot = Py_NewRef(value);
        Py_DECREF(old);  // the caller holds it too
        e.remember(i, Lookup{value, nullptr, true, true});
        e.seen = *e.dict_changes;
        return true;
    }
    return false;
}

// obj.<name> = value stored through e's dict, e brought up to date. The value replaced is
// handed back alive: releasing it may run code (a __del__), which must find the entry
// describing the new state.
Ref store(Entry& e, StepName name, PyObject* value) {
    Ref replaced = e.has(name, Entry::kInDict) ? Ref::borrow(e.value(name)) : Ref();
    if (stores_inline(e, name, value)) return replaced;
    dict_set(e.dict, name_of(name), value);  // a str key among str keys: no code runs
    e.remember(static_cast<int>(name), Lookup{value, nullptr, true, true});
    e.seen = *e.dict_changes;
    // A store through the dict is heard; the inline attributes it changed are noted.
    if (kInlineUnheard && !e.inline_attributes.empty() && !note_inline_store(e, name)) e.obj = nullptr;
    return replaced;
}

}  // namespace

StepView::StepView(PyObject* obj) : obj_(obj) { retake(); }

void StepView::retake() {
    if constexpr (kRememberLookups) {
        Entry* e = valid_entry(obj_);
        if (e == nullptr) {
            filled_ = true;
            e = fill_entry(obj_);
        }
        entry_ = e;
    }
}

// The view's entry while it still describes the object: another object's look-ups filled
// since may have taken its place, without any code running.
static Entry* live_entry(const void* entry, PyObject* obj) {
    auto* e = static_cast<Entry*>(const_cast<void*>(entry));
    return e && e->obj == obj ? e : nullptr;
}

// An ended view peeks with a check of its own: a peek never runs code.
PyObject* StepView::peek(StepName name) const noexcept {
    const Entry* e = live_entry(entry_, obj_);
    return e ? e->value(name) : peek_attribute(obj_, name);
}

bool StepView::remembers_own(StepName name, MethodBody body) const noexcept {
    const Entry* e = live_entry(entry_, obj_);
    return e ? has_body(e, name, body) : zoo::remembers_own(obj_, name, body);
}

Ref read_attribute(StepView& view, StepName name) {
    if (const Entry* e = live_entry(view.entry_of(), view.object())) {
        if (PyObject* value = e->value(name)) return Ref::borrow(value);
    }
    view.end();
    return read_attribute(view.object(), name);
}

void write_attribute(StepView& view, StepName name, PyObject* value) {
    Entry* e = nullptr;
    if constexpr (kRememberLookups) e = live_entry(view.entry_of(), view.object());
    if (e == nullptr || !e->has(name, Entry::kWritable)) {
        view.end();
        write_attribute(view.object(), name, value);
        return;
    }
    Ref replaced = store(*e, name, value);
    // Released at the end: only the last reference's release can run code.
    if (e->obj != view.object() || (replaced && Py_REFCNT(replaced.get()) == 1)) view.end();
}

bool runs_own(StepView& view, StepName name, MethodBody body) {
    if (const Entry* e = live_entry(view.entry_of(), view.object())) return has_body(e, name, body);
    view.end();
    return runs_own(view.object(), name, body);
}

Ref read_attribute(PyObject* obj, StepName name) {
    if constexpr (kRememberLookups) {
        if (Entry* e = current_entry(obj)) {
            if (PyObject* value = e->value(name)) return Ref::borrow(value);
        }
    }
    return getattr(obj, name_of(name));
}

void write_attribute(PyObject* obj, StepName name, PyObject* value) {
    if constexpr (kRememberLookups) {
        if (Entry* e = current_entry(obj); e && e->has(name, Entry::kWritable)) {
            store(*e, name, value);
            return;
        }
    }
    setattr(obj, name_of(name), value);
}

bool runs_own(PyObject* obj, StepName name, MethodBody body) {
    if constexpr (kRememberLookups) return has_body(current_entry(obj), name, body);
    return false;
}

PyObject* peek_attribute(PyObject* obj, StepName name) {
    if constexpr (kRememberLookups) {
        if (Entry* e = valid_entry(obj)) return e->value(name);
    }
    return nullptr;
}

bool remembers_own(PyObject* obj, StepName name, MethodBody body) {
    if constexpr (kRememberLookups) return has_body(valid_entry(obj), name, body);
    return false;
}

Ref call_method(PyObject* obj, StepName name) {
    if (MethodBody body = own_method(obj, name, 1)) {
        PyObject* args[] = {obj};
        return body(args);
    }
    return call_method0(obj, name_of(name));
}

Ref call_method(PyObject* obj, StepName name, PyObject* arg) {
    if (MethodBody body = own_method(obj, name, 2)) {
        PyObject* args[] = {obj, arg};
        return body(args);
    }
    return call_method1(obj, name_of(name), arg);
}

Ref pair(PyObject* a, PyObject* b) {
    Ref result = Ref::steal(PyTuple_New(2));
    Py_INCREF(a);
    Py_INCREF(b);
    PyTuple_SET_ITEM(result.get(), 0, a);
    PyTuple_SET_ITEM(result.get(), 1, b);
    return result;
}

}  // namespace zoo
