// Remembered items of plain dicts. An entry is found by the dict's and the key's identities;
// the key is held, so that its identity stays its own, and the dict's change counter tells
// whether the remembered value is still the dict's: a dict made where a freed one lay never
// shows the count that was seen. The value is borrowed: the unchanged dict holds it.
#include "core/dict_items.hpp"

#include <array>
#include <cstdint>

#include "core/address_table.hpp"
#include "core/dict_versions.hpp"

namespace zoo {

namespace {

// Vouched for by the dict's identity and counter and the key's identity (held, a str); the
// value is borrowed from the unchanged dict.
struct Entry {
    PyObject* dict = nullptr;
    const std::uint64_t* changes = nullptr;
    std::uint64_t seen = 0;
    PyObject* key = nullptr;  // held
    PyObject* value = nullptr;

    bool empty() const noexcept { return dict == nullptr; }
};

constexpr int kEntryBits = 6;
AddressTable<Entry, kEntryBits, 1> entries;

Entry& entry_for(PyObject* dict, PyObject* key) {
    return entries.place(entries.slot_of(dict) ^ entries.slot_of(key),
                         [dict, key](const Entry& e) { return e.dict == dict && e.key == key; });
}

}  // namespace

bool str_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

PyObject* remembered_item(PyObject* dict, PyObject* key) noexcept {
    if (!kRememberLookups || !PyDict_CheckExact(dict) || !PyUnicode_CheckExact(key)) return nullptr;
    const Entry& e = entry_for(dict, key);
    return e.dict == dict && e.key == key && *e.changes == e.seen ? e.value : nullptr;
}

Ref dict_item(PyObject* dict, PyObject* key) {
    if (PyObject* value = remembered_item(dict, key)) return Ref::borrow(value);
    if (!kRememberLookups || !PyDict_CheckExact(dict) || !PyUnicode_CheckExact(key)) {
        return Ref::steal(PyObject_GetItem(dict, key));
    }
    Entry& e = entry_for(dict, key);
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) throw PythonError{};
        return Ref::steal(PyObject_GetItem(dict, key));  // the KeyError
    }
    Ref found = Ref::borrow(value);
    if (const std::uint64_t* changes = str_keys_only(dict) ? follow_dict(dict) : nullptr) {
        e.dict = dict;
        e.changes = changes;
        e.seen = *changes;
        Py_INCREF(key);
        Py_XSETREF(e.key, key);  // a str: releasing it runs no code
        e.value = value;
    }
    return found;
}

}  // namespace zoo
