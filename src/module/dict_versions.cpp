// Change counters of dicts: the dict's own version up to 3.11, a watcher's counter after.
#include "module/dict_versions.hpp"

#include <array>

namespace zoo {

#ifdef ZOO_HAVE_DICT_VERSIONS

const std::uint64_t* follow_dict(PyObject* dict) noexcept {
    return &reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

#else

namespace {

// Counters of the watched dicts, in buckets found by address. Every change gives the
// dict's counter the next value of one process-wide count, so no counter ever takes a
// value it had before, and a cell taken over by a later dict at the same place never
// matches what was read from it earlier. A dict's cell is given up when the dict goes.
struct Cell {
    PyObject* dict = nullptr;
    std::uint64_t count = 0;
};

constexpr int kBucketBits = 11;
constexpr int kBucketSize = 4;  // 8,192 dicts at most
std::array<std::array<Cell, kBucketSize>, std::size_t{1} << kBucketBits> cells;
std::uint64_t changes = 0;
int watcher = -1;  // -2: none to be had

std::array<Cell, kBucketSize>& bucket_of(PyObject* dict) { return cells[address_slot(dict, kBucketBits)]; }

Cell* cell_of(PyObject* dict) {
    for (Cell& c : bucket_of(dict)) {
        if (c.dict == dict) return &c;
    }
    return nullptr;
}

int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    if (Cell* c = cell_of(dict)) {
        c->count = ++changes;
        if (event == PyDict_EVENT_DEALLOCATED) c->dict = nullptr;
    }
    return 0;
}

}  // namespace

const std::uint64_t* follow_dict(PyObject* dict) noexcept {
    if (Cell* c = cell_of(dict)) return &c->count;
    if (watcher == -1) {
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) {
            PyErr_Clear();
            watcher = -2;
        }
    }
    if (watcher < 0) return nullptr;
    for (Cell& c : bucket_of(dict)) {
        if (c.dict != nullptr) continue;
        if (PyDict_Watch(watcher, dict) < 0) {
            PyErr_Clear();
            return nullptr;
        }
        c.dict = dict;
        c.count = ++changes;
        return &c.count;
    }
    return nullptr;
}

#endif

}  // namespace zoo
