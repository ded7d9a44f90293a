// The table of remembered converted maps. Its entries hold references of their own to the
// maps. Everything is held in bare pointers: it lives as long as the process and must not
// be released by static destructors after the interpreter has finalised.
#include "data/map_cache.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/address_table.hpp"

namespace zoo {

namespace {

PyObject* standard_list = nullptr;
PyObject* standard_shape = nullptr;  // the standard names, each with None, in their order

// Vouched for by the row's code and the attribute list being the standard one (checked by
// the caller); the map is the table's unshared copy, which nobody else sees.
struct Entry {
    PyObject* map = nullptr;  // private: only copies of it are handed out
    RowCode code = 0;

    bool empty() const noexcept { return map == nullptr; }
};

// Two entries for each hash: the table's 59 distinct rows then all keep their maps, where
// one entry per hash, even among 1,024, had two of them take each other's place (a map
// built again at each turn).
constexpr int kSetBits = 9;
AddressTable<Entry, kSetBits, 2> maps;

}  // namespace

namespace detail {
PyObject* standard_names[kStandardAttributes] = {};
}

using detail::standard_names;

void forget_remembered_maps() noexcept {
    standard_list = nullptr;
    standard_shape = nullptr;
    for (PyObject*& name : standard_names) name = nullptr;
}

bool standard_keys(PyObject* keys) noexcept {
    if (keys != standard_list || PyList_GET_SIZE(keys) != kStandardAttributes) return false;
    // The same pointers, compared as one block.
    return std::memcmp(static_cast<const void*>(&PyList_GET_ITEM(keys, 0)), static_cast<const void*>(standard_names),
                       sizeof standard_names) == 0;
}

namespace {

// Where a copy of the shape keeps its (key, value) pairs, in bytes from its keys object: found
// in the first copy as the place where the names lie in order, each beside None; -1 if they
// lie nowhere within the first kSearchBytes. The copy's table is the shape's, cloned whole.
constexpr std::ptrdiff_t kNotSought = -2;
constexpr std::ptrdiff_t kSearchBytes = 128;
std::ptrdiff_t pairs_at = kNotSought;

struct Pair {
    PyObject* key;
    PyObject* value;
};

// The pairs of a fresh copy of the shape, when they lie where the first copy had them and
// hold the names with None; null otherwise. Only the copy's own table is read: at least 21
// pairs of two pointers beside its header, so the search stays within it.
Pair* shape_pairs(PyObject* copy) {
#ifdef Py_GIL_DISABLED
    return nullptr;  // a table shared between threads is not written behind the dict's back
#else
    const auto* dict = reinterpret_cast<PyDictObject*>(copy);
    if (dict->ma_values != nullptr) return nullptr;
    char* keys = reinterpret_cast<char*>(dict->ma_keys);
    if (pairs_at == kNotSought) {
        pairs_at = -1;
        for (std::ptrdiff_t at = 0; at <= kSearchBytes; at += sizeof(PyObject*)) {
            if (*reinterpret_cast<PyObject**>(keys + at) == standard_names[0]) {
                pairs_at = at;
                break;
            }
        }
    }
    if (pairs_at < 0) return nullptr;
    auto* pairs = reinterpret_cast<Pair*>(keys + pairs_at);
    for (int i = 0; i < kStandardAttributes; ++i) {
        if (pairs[i].key != standard_names[i] || pairs[i].value != Py_None) return nullptr;
    }
    return pairs;
#endif
}

}  // namespace

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
// 3.13's own maker of a dict from arrays of keys and values (the interpreter's for a dict
// display): a table presized for them, of str keys when every key is one, then each set.
extern "C" PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset, PyObject* const* values,
                                       Py_ssize_t values_offset, Py_ssize_t length);
// Up to 20 entries the presized table is the one that growing by settings reaches.
constexpr int kPresizedAlike = 20;
#endif

Ref dict_of_str_items(PyObject* const* keys, PyObject* const* values, int n) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    static_assert(kPresizedDicts);
    if (n <= kPresizedAlike) return Ref::steal(_PyDict_FromItems(keys, 1, values, 1, n));
#endif
    Ref map = new_dict();
    for (int i = 0; i < n; ++i) dict_set(map.get(), keys[i], values[i]);
    return map;
}

Ref standard_map(PyObject* const* values) {
    if (standard_shape == nullptr) {
        Ref shape = new_dict();
        for (PyObject* name : standard_names) dict_set(shape.get(), name, Py_None);
        standard_shape = shape.release();
    }
    Ref map = Ref::steal(PyDict_Copy(standard_shape));
    // Values the collector tracks would make the dict tracked as setting them does.
    bool untracked = true;
    for (int i = 0; i < kStandardAttributes; ++i) untracked = untracked && !PyObject_IS_GC(values[i]);
    if (Pair* pairs = untracked ? shape_pairs(map.get()) : nullptr) {
        // The values set in place: the table the 21 settings would leave, without their look-ups.
        for (int i = 0; i < kStandardAttributes; ++i) {
            Py_INCREF(values[i]);
            pairs[i].value = values[i];
            Py_DECREF(Py_None);
        }
        return map;
    }
    for (int i = 0; i < kStandardAttributes; ++i) dict_set(map.get(), standard_names[i], values[i]);
    return map;
}

int standard_position_of(PyObject* key) noexcept {
    for (int i = 0; i < kStandardAttributes; ++i) {
        if (standard_names[i] == key) return i;
    }
    for (int i = 0; i < kStandardAttributes; ++i) {
        if (standard_names[i] != nullptr && PyUnicode_Compare(standard_names[i], key) == 0) return i;
    }
    return -1;
}

namespace {

std::size_t set_of(RowCode code) { return static_cast<std::uint32_t>(code * 2654435761u) >> (32 - kSetBits); }

auto holds(RowCode code) {
    return [code](const Entry& e) { return e.map != nullptr && e.code == code; };
}

Entry* find(RowCode code) { return maps.find(set_of(code), holds(code)); }

// The entry that holds code's map, or the one to hold it from now on.
Entry& place_of(RowCode code) { return maps.place(set_of(code), holds(code)); }

}  // namespace

void remember_standard_attributes(PyObject* list) noexcept {
    if (standard_list != nullptr || PyList_GET_SIZE(list) != kStandardAttributes) return;
    Py_INCREF(list);
    standard_list = list;
    for (Py_ssize_t i = 0; i < kStandardAttributes; ++i) {
        standard_names[i] = PyList_GET_ITEM(list, i);
        Py_INCREF(standard_names[i]);
    }
}

Ref remembered_map(PyObject* keys, RowCode code) {
    if (!kRememberLookups || !standard_keys(keys)) return Ref();
    const Entry* entry = find(code);
    return entry ? Ref::borrow(entry->map) : Ref();
}

Ref copy_remembered_map(PyObject* keys, RowCode code) {
    Ref map = remembered_map(keys, code);
    return map ? Ref::steal(PyDict_Copy(map.get())) : Ref();
}

void remember_map(PyObject* keys, RowCode code, PyObject* map) {
    if (!kRememberLookups || !standard_keys(keys) || PyDict_GET_SIZE(map) != kStandardAttributes) return;
    Ref kept = Ref::steal(PyDict_Copy(map));
    Entry& entry = place_of(code);
    // The entry describes the new map before the one it replaced is released.
    Ref replaced = Ref::steal_or_null(entry.map);
    entry.map = kept.release();
    entry.code = code;
}

}  // namespace zoo
