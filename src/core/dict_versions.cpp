// Change counters of dicts: the dict's own version up to 3.11, a watcher's counter after.
#include "core/dict_versions.hpp"

#include <array>
#include <cstring>

namespace zoo {

#ifdef ZOO_HAVE_DICT_VERSIONS

void probe_dict_watching(PyObject*) {}
void forget_dict_watching() noexcept {}
bool heard_only_here(PyObject*) noexcept { return false; }
void heard_here(PyObject*) noexcept {}

const std::uint64_t* follow_dict(PyObject* dict) noexcept {
    return &reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
const std::uint64_t* follow_dict_checking_inline(PyObject* dict) noexcept { return follow_dict(dict); }

#else

namespace {

// Counters of the watched dicts, in buckets found by address. Every change gives the
// dict's counter the next value of one process-wide count, so no counter ever takes a
// value it had before, and a cell taken over by a later dict at the same place never
// matches what was read from it earlier. A dict's cell is given up when the dict goes, or
// taken over by another dict when its bucket is full.
struct Cell {
    PyObject* dict = nullptr;
    std::uint64_t count = 0;
};

constexpr int kBucketBits = 11;
constexpr int kBucketSize = 4;  // 8,192 dicts at once
std::array<std::array<Cell, kBucketSize>, std::size_t{1} << kBucketBits> cells;
std::array<std::uint8_t, std::size_t{1} << kBucketBits> victims;  // the cell to give up next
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

bool inline_stores_heard = true;

#if PY_VERSION_HEX >= 0x030D0000
bool inline_layout_known = false;  // the layout above was seen at start-up

const InlineValues* inline_values(PyObject* dict) noexcept {
    return reinterpret_cast<const InlineValues*>(reinterpret_cast<PyDictObject*>(dict)->ma_values);
}

// The dict of obj, whose attributes `first` and `second` were set in that order, lists them
// as the layout above says.
bool lists_in_set_order(PyObject* obj, PyObject* first, PyObject* second, int first_place) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot == nullptr || *slot == nullptr || reinterpret_cast<PyDictObject*>(*slot)->ma_values == nullptr)
        return false;
    const InlineValues* v = inline_values(*slot);
    const int second_place = 1 - first_place;
    return v->size == 2 && v->capacity >= 2 && v->values[first_place] == first && v->values[second_place] == second &&
           v->set_order()[0] == first_place && v->set_order()[1] == second_place;
}
#endif

// Stores into the dict may go unheard: it keeps its instance's attributes inline (3.13.0).
bool stores_unheard(PyObject* dict) noexcept {
    return !inline_stores_heard && reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
}

const std::uint64_t* follow_watched(PyObject* dict) noexcept;

}  // namespace

#if PY_VERSION_HEX >= 0x030D0000
bool InlineSnapshot::take(PyObject* dict) noexcept {
    values_ = nullptr;
    if (!stores_unheard(dict)) return true;
    const InlineValues* v = inline_values(dict);
    if (!inline_layout_known || v->size > kRoom) return false;
    values_ = v;
    size_ = v->size;
    // The words holds() compares: up to the array's end, zeros beyond it.
    const int words = (size_ + 7) / 8;
    const int room = words * 8 <= v->capacity ? words * 8 : size_;
    std::memset(order_words_, 0, sizeof order_words_);
    std::memcpy(order_words_, v->set_order(), static_cast<std::size_t>(room));
    return true;
}

int InlineSnapshot::place_of(PyObject* value) const noexcept {
    int found = -1;
    for (int i = 0; i < values_->capacity; ++i) {
        if (values_->values[i] != value) continue;
        if (found >= 0) return -1;
        found = i;
    }
    return found;
}
#endif

// The watcher went with its interpreter; the count goes on, so that no counter read before
// matches one read after.
void forget_dict_watching() noexcept {
    cells = {};
    victims = {};
    watcher = -1;
    inline_stores_heard = true;
#if PY_VERSION_HEX >= 0x030D0000
    inline_layout_known = false;
#endif
}

void probe_dict_watching(PyObject* type_type) {
#if PY_VERSION_HEX >= 0x030D0000
    // An instance of a plain class, given its dict as the step's objects have theirs, then
    // stored into once more.
    Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    Ref ns = Ref::steal(PyDict_New());
    Ref cls = Ref::steal(PyObject_CallFunction(type_type, "sOO", "probe", bases.get(), ns.get()));
    Ref obj = Ref::steal(PyObject_CallNoArgs(cls.get()));
    Ref name = Ref::steal(PyUnicode_InternFromString("probe"));
    require_status(PyObject_SetAttr(obj.get(), name.get(), Py_None));
    PyObject** slot = _PyObject_GetDictPtr(obj.get());
    // 3.12, 3.14 and 3.15 tell the watchers of such stores; 3.13.0 does not.
    const std::uint64_t* changes = slot && *slot ? follow_dict(*slot) : nullptr;
    if (changes == nullptr) return;  // nothing is followed then anyway
    const std::uint64_t before = *changes;
    require_status(PyObject_SetAttr(obj.get(), name.get(), Py_True));
    inline_stores_heard = *changes != before;

    // Two instances of another class, setting two attributes in the two orders.
    Ref order_cls = Ref::steal(PyObject_CallFunction(type_type, "sOO", "order_probe", bases.get(), ns.get()));
    Ref first = Ref::steal(PyObject_CallNoArgs(order_cls.get()));
    Ref second = Ref::steal(PyObject_CallNoArgs(order_cls.get()));
    Ref a = Ref::steal(PyUnicode_InternFromString("a"));
    Ref b = Ref::steal(PyUnicode_InternFromString("b"));
    require_status(PyObject_SetAttr(first.get(), a.get(), Py_None));
    require_status(PyObject_SetAttr(first.get(), b.get(), Py_True));
    require_status(PyObject_SetAttr(second.get(), b.get(), Py_False));
    require_status(PyObject_SetAttr(second.get(), a.get(), Py_Ellipsis));
    inline_layout_known = lists_in_set_order(first.get(), Py_None, Py_True, 0) &&
                          lists_in_set_order(second.get(), Py_False, Py_Ellipsis, 1);
#else
    (void)type_type;
#endif
}

std::uint64_t changes_of(PyObject* dict) noexcept {
    const Cell* c = cell_of(dict);
    return c ? c->count : 0;
}

bool heard_only_here(PyObject* dict) noexcept {
    // The low byte of a dict's tag marks the watchers that watch it, in 3.12 and 3.13.
#if PY_VERSION_HEX < 0x030E0000
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
        const std::uint64_t watchers = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag & 0xFFu;
    _Pragma("GCC diagnostic pop") return watcher >= 0 && (watchers & ~(std::uint64_t{1} << watcher)) == 0;
#else
    (void)dict;
    return false;
#endif
}

void heard_here(PyObject* dict) noexcept { on_change(PyDict_EVENT_MODIFIED, dict, nullptr, nullptr); }

const std::uint64_t* follow_dict(PyObject* dict) noexcept {
    // The dict of an instance that keeps its attributes inline, where stores into those go
    // unheard, cannot be followed by its counter alone.
    if (stores_unheard(dict)) return nullptr;
    return follow_watched(dict);
}

const std::uint64_t* follow_dict_checking_inline(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    if (stores_unheard(dict) && !inline_layout_known) return nullptr;
#endif
    return follow_watched(dict);
}

namespace {

const std::uint64_t* follow_watched(PyObject* dict) noexcept {
    if (Cell* c = cell_of(dict)) return &c->count;
    // PyDict_AddWatcher, PyDict_Watch and the six events are the same in 3.12 to 3.15.
    if (watcher == -1) {
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) {
            PyErr_Clear();
            watcher = -2;
        }
    }
    if (watcher < 0) return nullptr;
    const std::size_t k = address_slot(dict, kBucketBits);
    std::array<Cell, kBucketSize>& bucket = cells[k];
    Cell* cell = nullptr;
    for (Cell& c : bucket) {
        if (c.dict == nullptr) {
            cell = &c;
            break;
        }
    }
    if (cell == nullptr) {
        // A full bucket gives one of its dicts up, in turn. The count the cell takes is new,
        // so whoever followed that dict through it sees a change and looks again.
        cell = &bucket[victims[k]];
        victims[k] = static_cast<std::uint8_t>((victims[k] + 1) % kBucketSize);
    }
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    cell->dict = dict;
    cell->count = ++changes;
    return &cell->count;
}

}  // namespace

#endif

}  // namespace zoo
