// The table of remembered converted maps. Its entries hold references of their own to the
// maps, and the maps to their values, so a value pointer seen here is never a stale one.
// Everything is kept in plain pointers: it lives as long as the process and must not be
// released by static destructors after the interpreter has finalised.
#include "data/map_cache.hpp"

#include <array>
#include <cstdint>

namespace zoo {

namespace {

PyObject* standard_list = nullptr;
std::array<PyObject*, kStandardAttributes> standard_names{};

struct Entry {
    PyObject* map = nullptr;  // private: only copies of it are handed out
    std::array<PyObject*, kStandardAttributes> values{};
};

constexpr std::size_t kEntries = 256;  // the table has 59 distinct rows
std::array<Entry, kEntries> entries;

bool applies(PyObject* keys, const Ref* values, Py_ssize_t n) {
    if (keys != standard_list || n != kStandardAttributes || PyList_GET_SIZE(keys) != kStandardAttributes) {
        return false;
    }
    for (Py_ssize_t i = 0; i < kStandardAttributes; ++i) {
        if (PyList_GET_ITEM(keys, i) != standard_names[i] || !PyLong_CheckExact(values[i].get())) return false;
    }
    return true;
}

Entry& slot_for(const Ref* values) {
    std::uintptr_t h = 0;
    for (Py_ssize_t i = 0; i < kStandardAttributes; ++i) {
        h = h * 1000003u ^ (reinterpret_cast<std::uintptr_t>(values[i].get()) >> 4);
    }
    return entries[(h ^ (h >> 17)) % kEntries];
}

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

Ref copy_remembered_map(PyObject* keys, const Ref* values, Py_ssize_t n) {
    if (!applies(keys, values, n)) return Ref();
    const Entry& entry = slot_for(values);
    if (entry.map == nullptr) return Ref();
    for (Py_ssize_t i = 0; i < kStandardAttributes; ++i) {
        if (entry.values[i] != values[i].get()) return Ref();
    }
    return Ref::steal(PyDict_Copy(entry.map));
}

void remember_map(PyObject* keys, const Ref* values, Py_ssize_t n, PyObject* map) {
    if (!applies(keys, values, n) || PyDict_GET_SIZE(map) != kStandardAttributes) return;
    Ref kept = Ref::steal(PyDict_Copy(map));
    Entry& entry = slot_for(values);
    Py_XSETREF(entry.map, kept.release());
    for (Py_ssize_t i = 0; i < kStandardAttributes; ++i) entry.values[i] = values[i].get();
}

}  // namespace zoo
