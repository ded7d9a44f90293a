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
#include <cstdint>

#include "core/dict_versions.hpp"
#include "core/function.hpp"

namespace zoo {

namespace {

// The names of StepName, in its order.
constexpr PyObject* Names::*kStepNames[] = {
    &Names::Y,          &Names::_last_x,   &Names::_last_name,    &Names::_concept_def,
    &Names::concept,    &Names::complete,  &Names::_orig_data,    &Names::attributes,
    &Names::_observation, &Names::_sample_animal, &Names::sample, &Names::_convert,
};
constexpr int kStepNameCount = static_cast<int>(std::size(kStepNames));
static_assert(static_cast<int>(StepName::_convert) == kStepNameCount - 1);

PyObject* name_of(StepName name) { return names.*kStepNames[static_cast<int>(name)]; }

#define ZOO_REMEMBER_LOOKUPS 1

#ifdef ZOO_REMEMBER_LOOKUPS

// What obj.<name> is, for one name.
struct Lookup {
    PyObject* value = nullptr;           // the attribute's value; null when not plain
    const MethodSpec* method = nullptr;  // or this module's method, found on the type
    bool writable = false;               // setting it stores into the instance dict
    bool in_dict = false;                // value is the instance dict's entry
};

struct Entry {
    // Identities, matched against a live object before anything else is trusted.
    PyObject* obj = nullptr;
    PyTypeObject* type = nullptr;
    unsigned int type_version = 0;
    PyObject** slot = nullptr;  // where obj keeps its dict: fixed by its type's layout
    PyObject* dict = nullptr;
    const std::uint64_t* dict_changes = nullptr;  // the dict's change count, and its value
    std::uint64_t seen = 0;
    std::array<Lookup, kStepNameCount> lookups{};
};

// Two entries for each address hash, so that the environments of a vector of them, each
// with its ZooData, stepped in turn, keep their entries.
struct Set {
    Entry ways[2];
    int victim = 0;
};
constexpr int kSetBits = 9;  // 1,024 objects
std::array<Set, std::size_t{1} << kSetBits> sets;

Set& set_for(PyObject* obj) { return sets[address_slot(obj, kSetBits)]; }

// The entry that now describes obj, or the one to describe it from now on.
Entry& entry_for(PyObject* obj) {
    Set& s = set_for(obj);
    if (s.ways[0].obj == obj) return s.ways[0];
    if (s.ways[1].obj == obj) return s.ways[1];
    if (s.ways[0].obj == nullptr) return s.ways[0];
    if (s.ways[1].obj == nullptr) return s.ways[1];
    s.victim ^= 1;
    return s.ways[s.victim];
}

bool immutable(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE); }

// A type's tag is valid while it is not 0 (3.13 no longer keeps a flag for it).
bool has_valid_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 && type->tp_version_tag != 0;
#endif
}

bool ordinary_type(PyTypeObject* type) {
    return type->tp_getattro == PyObject_GenericGetAttr &&
           type->tp_setattro == PyObject_GenericSetAttr;
}

// A dict whose keys are all exact str: looking anything up by a str in it runs no code.
bool str_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// The entry of obj if it still describes obj, else null.
Entry* valid_entry(PyObject* obj) {
    Set& s = set_for(obj);
    Entry& e = s.ways[0].obj == obj ? s.ways[0] : s.ways[1];
    PyTypeObject* type = Py_TYPE(obj);
    // A change to the type or a base resets its tag to 0, never a tag given out before.
    if (e.obj != obj || e.type != type || type->tp_version_tag != e.type_version) return nullptr;
    PyObject* dict = *e.slot;
    if (dict != e.dict || *e.dict_changes != e.seen) return nullptr;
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
    PyObject** slot = _PyObject_GetDictPtr(obj);
    PyObject* dict = slot ? *slot : nullptr;
    if (dict == nullptr || !str_keys_only(dict)) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    // Where stores into inline attributes go unheard, the dict is first given a table of
    // its own, which every later store goes through: a key that is no str, put in and taken
    // out again (an int, whose hashing and comparing run no code), does that, and leaves
    // the dict holding what it held, in the same order.
    if (!hears_inline_stores() && reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr) {
        require_status(PyDict_SetItem(dict, names.zero, Py_None));
        require_status(PyDict_DelItem(dict, names.zero));
        if (reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr) return nullptr;
    }
#endif
    const std::uint64_t* changes = follow_dict(dict);
    if (changes == nullptr) return nullptr;
    Entry& e = entry_for(obj);
    e.obj = nullptr;
    for (int i = 0; i < kStepNameCount; ++i) {
        PyObject* name = names.*kStepNames[i];
        Lookup& lookup = e.lookups[i];
        lookup = Lookup{};
        PyObject* descr = _PyType_Lookup(type, name);  // gives the type a tag if it has none
        if (descr && Py_TYPE(descr)->tp_descr_set != nullptr) continue;  // a data descriptor
        if (descr && !immutable(Py_TYPE(descr))) continue;  // may become one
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
    }
    if (!has_valid_tag(type)) return nullptr;
    e.obj = obj;
    e.type = type;
    e.type_version = type->tp_version_tag;
    e.slot = slot;
    e.dict = dict;
    e.dict_changes = changes;
    e.seen = *changes;
    return &e;
}

// The entry of obj, brought up to date; null for objects that take the general route.
Entry* current_entry(PyObject* obj) {
    Entry* e = valid_entry(obj);
    return e ? e : fill_entry(obj);
}

const Lookup* remembered(PyObject* obj, StepName name, Entry** entry = nullptr) {
    Entry* e = current_entry(obj);
    if (e == nullptr) return nullptr;
    if (entry) *entry = e;
    return &e->lookups[static_cast<int>(name)];
}

#endif  // ZOO_REMEMBER_LOOKUPS

// The body of obj.<name> when it is this module's method with n_params parameters (the
// instance included), found on the type and not shadowed by the instance; null otherwise.
MethodBody own_method(PyObject* obj, StepName name, int n_params) {
#ifdef ZOO_REMEMBER_LOOKUPS
    if (const Lookup* lookup = remembered(obj, name)) {
        if (lookup->method && lookup->method->n_params == n_params) return lookup->method->body;
    }
#else
    (void)obj, (void)name, (void)n_params;
#endif
    return nullptr;
}

}  // namespace

void forget_remembered_attributes() noexcept { sets = {}; }

Ref read_attribute(PyObject* obj, StepName name) {
#ifdef ZOO_REMEMBER_LOOKUPS
    if (const Lookup* lookup = remembered(obj, name)) {
        if (lookup->value) return Ref::borrow(lookup->value);
    }
#endif
    return getattr(obj, name_of(name));
}

void write_attribute(PyObject* obj, StepName name, PyObject* value) {
#ifdef ZOO_REMEMBER_LOOKUPS
    Entry* e = nullptr;
    if (const Lookup* lookup = remembered(obj, name, &e); lookup && lookup->writable) {
        // The value replaced stays alive until the entry is brought up to date: releasing
        // it may run code (a __del__), which must find the entry describing the new state.
        Ref replaced = lookup->in_dict ? Ref::borrow(lookup->value) : Ref();
        dict_set(e->dict, name_of(name), value);  // a str key among str keys: no code runs
        e->lookups[static_cast<int>(name)] = Lookup{value, nullptr, true, true};
        e->seen = *e->dict_changes;
        return;
    }
#endif
    setattr(obj, name_of(name), value);
}

bool runs_own(PyObject* obj, StepName name, MethodBody body) {
#ifdef ZOO_REMEMBER_LOOKUPS
    if (const Lookup* lookup = remembered(obj, name)) return lookup->method && lookup->method->body == body;
#else
    (void)obj, (void)name, (void)body;
#endif
    return false;
}

PyObject* peek_attribute(PyObject* obj, StepName name) {
#ifdef ZOO_REMEMBER_LOOKUPS
    if (const Lookup* lookup = remembered(obj, name)) return lookup->value;
#else
    (void)obj, (void)name;
#endif
    return nullptr;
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
