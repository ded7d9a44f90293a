// The observations and infos of a Batch's environments, made from their native state: the
// arrays of a step, and the infos as Gymnasium lays them out for one environment or merges
// them for a vector.
#pragma once

#include <cstdint>
#include <vector>

#include "gymcore/episode.hpp"
#include "gymcore/numpy_api.hpp"
#include "gymcore/output_pool.hpp"

namespace zoolab {

// The keys an info may hold, as bits of Layout::infos.
enum Info : int { kName = 1, kAttributes = 2, kCorrect = 4, kNewAnimal = 8, kEveryInfo = 15 };

// How a Batch's outputs are laid out.
struct Layout {
    Py_ssize_t n;          // environments
    PyObject* attributes;  // tuple of str
    PyObject* flagged;     // "_" + each of them
    bool repeat_flag;      // observations carry "repeat"
    bool flat;             // one int8 row per environment: mask, [repeat,] x
    bool single;           // the shapes of one environment, not of a batch
    int infos;             // the Info bits of the keys that infos hold
    OutputPool* pool;      // where the arrays' memory comes from; none: allocated as usual
};

// The interned keys and constant values; at module exec, after numpy's C interface.
void init_outputs();

// A new array, left as it comes.
Ref empty_array(int ndim, npy_intp* dims, int type);

// The same from `pool`, or allocated as usual without one.
inline Ref output_array(OutputPool* pool, int ndim, npy_intp* dims, int type) {
    return pool != nullptr ? pool->array(ndim, dims, type) : empty_array(ndim, dims, type);
}

template <typename T>
T* data_of(const Ref& array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// Into `columns`, for each attribute of `names` that shown(i, j) finds shown in some of the
// n environments: under its name the int64 values value(i, j), and under its `flagged` name
// where it is shown, as the sync vector env merges the attribute dicts of the infos.
template <typename Shown, typename Value>
void add_attribute_columns(PyObject* columns, PyObject* names, PyObject* flagged, npy_intp n, Shown shown, Value value,
                           OutputPool* pool = nullptr) {
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(names); ++j) {
        bool anywhere = false;
        for (npy_intp i = 0; i < n && !anywhere; ++i) anywhere = shown(i, j);
        if (!anywhere) continue;
        Ref values = output_array(pool, 1, &n, NPY_INT64);
        Ref where = output_array(pool, 1, &n, NPY_BOOL);
        auto* v = data_of<npy_int64>(values);
        auto* w = data_of<npy_bool>(where);
        for (npy_intp i = 0; i < n; ++i) {
            v[i] = value(i, j);
            w[i] = static_cast<npy_bool>(shown(i, j));
        }
        dict_set(columns, PyTuple_GET_ITEM(names, j), values.get());
        dict_set(columns, PyTuple_GET_ITEM(flagged, j), where.get());
    }
}

// The arrays of every environment's observation, made first and then filled by rows: the
// filling touches no Python object, so that any thread can fill its share.
struct ObservationRows {
    Ref object;                     // {"mask", ["repeat",] "x"} of int8, or the flat rows
    std::int8_t* flat = nullptr;    // rows of width: mask, [repeat,] x; or else
    std::int8_t* mask = nullptr;    // rows of kAttributeCount
    std::int8_t* x = nullptr;       // likewise
    std::int8_t* repeat = nullptr;  // one each, with the repeat flag
    npy_intp width = 0;
    bool repeat_flag = false;

    // Environments [begin, end) written from their slots.
    void fill(const State& state, std::size_t begin, std::size_t end) const;
};

// The observations' arrays, of shape (n, ...) for a batch, (...) for one, not yet filled.
ObservationRows observation_rows(const Layout& layout);

// Every environment's observation: {"mask", ["repeat",] "x"} of int8, or one int8 row each
// (mask, [repeat,] x) when flat; of shape (n, ...) for a batch, (...) for one.
Ref observations(const Layout& layout, const State& state);

// The animal's name: the table's, or "monster_" and the number its attributes spell.
Ref name_of(const World& world, const Slot& slot);

// What zoo's observation holds: the shown attributes with zoo's values.
Ref attribute_dict(PyObject* attributes, const World& world, const Slot& slot);

// One environment's info: name and attributes, and after a step correct and new_animal.
Ref single_info(const Layout& layout, const State& state, const Answer* answered);

// A batch's infos as the sync vector env merges them (see outputs.cpp).
Ref batch_infos(const Layout& layout, const State& state, const std::vector<std::uint8_t>& stepped,
                const std::vector<std::uint8_t>& correct, const std::vector<std::uint8_t>& fresh, bool any_stepped);

}  // namespace zoolab
