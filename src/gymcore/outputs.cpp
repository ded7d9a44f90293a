// The observations and infos of a Batch's environments, made from their native state.
#include "gymcore/outputs.hpp"

#include <cstring>

namespace zoolab {

namespace {

// Strong references made once by init_outputs and kept from then on. dict_set adds a reference for
// the dict, so the same objects go into every output without changing hands. info_keys and
// info_masks run in step: index k is the same key in both.
struct Constants {
    PyObject* mask;
    PyObject* x;
    PyObject* repeat;
    PyObject* info_keys[4];      // "name", "attributes", "correct", "new_animal"
    PyObject* info_masks[4];     // the same with "_" before
    PyObject* monster_flags[2];  // numpy int64 0 and 1: the flags zoo's monsters carry
    PyObject* ints[2];           // 0 and 1
};
Constants constants{};

PyObject* intern(const char* text) { return require(PyUnicode_InternFromString(text)); }

std::uint64_t spread_table[256];  // byte b as eight 0/1 bytes

void init_spread() {
    for (unsigned b = 0; b < 256; ++b) {
        std::uint64_t bytes = 0;
        // Bit k goes to the lowest bit of byte k. For b = 5, bits 0 and 2 are set and the word is
        // 0x10001, which lies in memory as 1, 0, 1, 0, 0, 0, 0, 0.
        for (unsigned k = 0; k < 8; ++k) bytes |= static_cast<std::uint64_t>((b >> k) & 1u) << (8 * k);
        spread_table[b] = bytes;  // little-endian: byte k is bit k
    }
}

// The 21 bits as 21 int8 0s and 1s.
void spread(Bits bits, std::int8_t* out) {
    std::memcpy(out, &spread_table[bits & 0xFF], 8);
    std::memcpy(out + 8, &spread_table[(bits >> 8) & 0xFF], 8);
    // Only the five bytes left of the 21 are copied. A full eight would run three bytes into the
    // next field or row, or past the end of the array for the last one.
    std::memcpy(out + 16, &spread_table[(bits >> 16) & 0xFF], kAttributeCount - 16);
}

// `values` must hold at least n entries, each 0 or 1, since they are copied byte for byte as numpy
// bools.
Ref bools(OutputPool* pool, npy_intp n, const std::vector<std::uint8_t>& values) {
    Ref array = output_array(pool, 1, &n, NPY_BOOL);
    std::memcpy(data_of<npy_bool>(array), values.data(), static_cast<std::size_t>(n));
    return array;
}

Ref all_true(OutputPool* pool, npy_intp n) {
    Ref array = output_array(pool, 1, &n, NPY_BOOL);
    std::memset(data_of<npy_bool>(array), 1, static_cast<std::size_t>(n));
    return array;
}

}  // namespace

Ref empty_array(int ndim, npy_intp* dims, int type) { return Ref::steal(PyArray_EMPTY(ndim, dims, type, 0)); }

// Allocates the arrays and leaves their contents unset until fill() has run. The raw pointers in
// the result borrow from `object` and are good only while it lives.
ObservationRows observation_rows(const Layout& layout) {
    ObservationRows rows;
    const npy_intp n = layout.n;
    const npy_intp r = layout.repeat_flag ? 1 : 0;
    rows.repeat_flag = layout.repeat_flag;
    const int ndim = layout.single ? 1 : 2;
    if (layout.flat) {
        // 42 columns, or 43 with the repeat flag.
        rows.width = npy_intp{2} * kAttributeCount + r;
        npy_intp dims[2] = {n, rows.width};
        // For a single environment ndim is 1 and the pointer steps past n, which leaves the shape
        // (width); for a batch it starts at n and gives (n, width). The dict layout below uses the
        // same step, so a single repeat has shape (1).
        rows.object = output_array(layout.pool, ndim, dims + (2 - ndim), NPY_INT8);
        rows.flat = data_of<std::int8_t>(rows.object);
        return rows;
    }
    npy_intp dims[2] = {n, kAttributeCount};
    npy_intp flag_dims[2] = {n, 1};
    Ref mask = output_array(layout.pool, ndim, dims + (2 - ndim), NPY_INT8);
    Ref x = output_array(layout.pool, ndim, dims + (2 - ndim), NPY_INT8);
    Ref repeat = r != 0 ? output_array(layout.pool, ndim, flag_dims + (2 - ndim), NPY_INT8) : Ref{};
    rows.mask = data_of<std::int8_t>(mask);
    rows.x = data_of<std::int8_t>(x);
    if (repeat) rows.repeat = data_of<std::int8_t>(repeat);
    rows.object = new_dict();
    // The dict takes its own references, which keep the arrays alive once the local ones are
    // dropped. Insertion order is mask, repeat, x, as in the flat row.
    dict_set(rows.object.get(), constants.mask, mask.get());
    if (repeat) dict_set(rows.object.get(), constants.repeat, repeat.get());
    dict_set(rows.object.get(), constants.x, x.get());
    return rows;
}

void ObservationRows::fill(const State& state, std::size_t begin, std::size_t end) const {
    const int r = repeat_flag ? 1 : 0;
    // An int8 store may alias any object, so without this local copy the compiler would have to
    // reload the vector's data pointer after the writes of every row.
    const Slot* const slots = state.slots.data();  // not read again after every byte written
    for (std::size_t i = begin; i < end; ++i) {
        const Slot& slot = slots[i];
        const auto at = static_cast<npy_intp>(i);
        if (flat != nullptr) {
            // With the repeat flag a row is mask in 0 to 20, repeat in 21 and x in 22 to 42;
            // without it x starts at 21.
            std::int8_t* row = flat + at * width;
            spread(slot.shown, row);
            if (r != 0) row[kAttributeCount] = slot.repeated ? 1 : 0;
            spread(slot.x, row + kAttributeCount + r);
            continue;
        }
        spread(slot.shown, mask + at * kAttributeCount);
        spread(slot.x, x + at * kAttributeCount);
        if (repeat != nullptr) repeat[at] = slot.repeated ? 1 : 0;
    }
}

Ref observations(const Layout& layout, const State& state) {
    ObservationRows rows = observation_rows(layout);
    rows.fill(state, 0, static_cast<std::size_t>(layout.n));
    // A member of a local is not moved implicitly on return, and Ref cannot be copied, so the move
    // is spelled out.
    return std::move(rows.object);
}

// The animal's name: the table's, or "monster_" and the number its attributes spell.
Ref name_of(const World& world, const Slot& slot) {
    if (!world.monsters) return world.names[slot.animal].copy();
    return Ref::steal(PyUnicode_FromFormat("monster_%u", static_cast<unsigned>(slot.animal)));
}

// What zoo's observation holds: the shown attributes with zoo's values (ints, and the numpy
// int64 flags of a monster).
Ref attribute_dict(PyObject* attributes, const World& world, const Slot& slot) {
    Ref shown = new_dict();
    for (int j = 0; j < kAttributeCount; ++j) {
        if (((slot.shown >> j) & 1u) == 0) continue;
        const unsigned bit = (slot.x >> j) & 1u;
        // Attributes 12 to 17 get plain ints even in a world of monsters; the others get numpy
        // int64 there. Keys are added in attribute order, the order that fill_rows can read in one
        // walk.
        const bool flag = j < 12 || j >= 18;
        PyObject* value = world.monsters && flag ? constants.monster_flags[bit] : constants.ints[bit];
        dict_set(shown.get(), PyTuple_GET_ITEM(attributes, j), value);
    }
    return shown;
}

// One environment's info: name and attributes, and after a step correct and new_animal.
Ref single_info(const Layout& layout, const State& state, const Answer* answered) {
    // Reads environment 0 alone. A null `answered` leaves out correct and new_animal even when
    // their bits are set in `infos`.
    const Slot& slot = state.slots[0];
    const World& world = *state.worlds[0];
    Ref info = new_dict();
    if (layout.infos & kName) dict_set(info.get(), constants.info_keys[0], name_of(world, slot).get());
    if (layout.infos & kAttributes) {
        dict_set(info.get(), constants.info_keys[1], attribute_dict(layout.attributes, world, slot).get());
    }
    if (answered != nullptr && (layout.infos & kCorrect)) {
        dict_set(info.get(), constants.info_keys[2], answered->correct ? Py_True : Py_False);
    }
    if (answered != nullptr && (layout.infos & kNewAnimal)) {
        dict_set(info.get(), constants.info_keys[3], answered->fresh ? Py_True : Py_False);
    }
    return info;
}

// The infos of a batch as the sync vector env merges them: each key beside "_key", where it
// is set. name and attributes come from every environment; correct and new_animal only from
// those that stepped (not those reset), and are left out when none did.
Ref batch_infos(const Layout& layout, const State& state, const std::vector<std::uint8_t>& stepped,
                const std::vector<std::uint8_t>& correct, const std::vector<std::uint8_t>& fresh, bool any_stepped) {
    Ref infos = new_dict();
    npy_intp n = layout.n;
    if (layout.infos & kName) {
        Ref names = Ref::steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));  // NULL slots until filled
        auto** slots = data_of<PyObject*>(names);
        for (npy_intp i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // release() hands the new reference to the array, which drops it when it dies. If a
            // later name throws, the slots not yet filled are still NULL and the array can be
            // destroyed as it is.
            slots[i] = name_of(*state.worlds[k], state.slots[k]).release();
        }
        dict_set(infos.get(), constants.info_keys[0], names.get());
        dict_set(infos.get(), constants.info_masks[0], all_true(layout.pool, n).get());
    }
    if (layout.infos & kAttributes) {
        Ref attributes = new_dict();
        const auto& slots = state.slots;
        // An attribute that no environment shows gets no column, so the set of keys can change
        // from step to step and the dict may be empty. It is stored all the same, with a mask that
        // is true throughout.
        add_attribute_columns(
            attributes.get(), layout.attributes, layout.flagged, n,
            [&](npy_intp i, Py_ssize_t j) { return ((slots[static_cast<std::size_t>(i)].shown >> j) & 1u) != 0; },
            [&](npy_intp i, Py_ssize_t j) {
                return static_cast<npy_int64>((slots[static_cast<std::size_t>(i)].x >> j) & 1u);
            },
            layout.pool);
        dict_set(infos.get(), constants.info_keys[1], attributes.get());
        dict_set(infos.get(), constants.info_masks[1], all_true(layout.pool, n).get());
    }
    if (!any_stepped) return infos;
    if (layout.infos & kCorrect) {
        // The values of environments that did not step are copied too; the mask stored next tells
        // which entries count.
        dict_set(infos.get(), constants.info_keys[2], bools(layout.pool, n, correct).get());
        dict_set(infos.get(), constants.info_masks[2], bools(layout.pool, n, stepped).get());
    }
    if (layout.infos & kNewAnimal) {
        dict_set(infos.get(), constants.info_keys[3], bools(layout.pool, n, fresh).get());
        dict_set(infos.get(), constants.info_masks[3], bools(layout.pool, n, stepped).get());
    }
    return infos;
}

// Needs numpy's C interface already imported, for the int64 scalars at the end, and must run
// before any output is made.
void init_outputs() {
    init_spread();
    constants.mask = intern("mask");
    constants.x = intern("x");
    constants.repeat = intern("repeat");
    // Both lists follow the order of the Info bits: entry k belongs to bit 1 << k, so kCorrect,
    // which is 4, has index 2. The functions above use these indices as literals, so a reordering
    // has to change them too.
    const char* keys[4] = {"name", "attributes", "correct", "new_animal"};
    const char* masks[4] = {"_name", "_attributes", "_correct", "_new_animal"};
    for (int k = 0; k < 4; ++k) {
        constants.info_keys[k] = intern(keys[k]);
        constants.info_masks[k] = intern(masks[k]);
    }
    constants.ints[0] = require(PyLong_FromLong(0));
    constants.ints[1] = require(PyLong_FromLong(1));
    for (int bit = 0; bit < 2; ++bit) {
        npy_int64 value = bit;
        Ref descr = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_INT64)));
        // The scalar copies the value out of the local and does not take over `descr`, which the
        // Ref releases at the end of each turn.
        constants.monster_flags[bit] =
            require(PyArray_Scalar(&value, reinterpret_cast<PyArray_Descr*>(descr.get()), nullptr));
    }
}

}  // namespace zoolab
