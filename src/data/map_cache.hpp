// Converted maps of table rows, remembered so that converting an equal row again is one
// dict copy instead of 21 insertions.
#pragma once

#include <cstdint>

#include "core/ref.hpp"

namespace zoo {

constexpr Py_ssize_t kStandardAttributes = 21;

// Notes the attribute-name list made at start-up (ZooData.attributes) and its 21 names.
void remember_standard_attributes(PyObject* list) noexcept;
void forget_remembered_maps() noexcept;

namespace detail {
extern PyObject* standard_names[kStandardAttributes];
}

// Standard attribute i (0 to 20), or null before the list is noted.
inline PyObject* standard_name(int i) noexcept { return detail::standard_names[i]; }

// A new dict of n exact str keys with their values, set in this order: the very dict that
// setting them one by one into an empty dict makes, made at once (presized) on 3.13, set one
// by one elsewhere. Runs no code: str keys, values held by the caller.
Ref dict_of_str_items(PyObject* const* keys, PyObject* const* values, int n);
constexpr bool kPresizedDicts = PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000;

// A new dict of the standard names whose bit is set in `kept`, in their order, each with
// value_of(i) for its position i. The names live as long as the module, and the caller
// holds the values, so whatever making the dict runs cannot take them away.
template <typename ValueOf>
Ref standard_subset(std::uint32_t kept, ValueOf value_of) {
    if constexpr (!kPresizedDicts) {
        Ref shown = new_dict();
        for (std::uint32_t rest = kept; rest != 0; rest &= rest - 1) {
            const int i = __builtin_ctz(rest);
            dict_set(shown.get(), standard_name(i), value_of(i));
        }
        return shown;
    }
    PyObject* keys[kStandardAttributes];
    PyObject* values[kStandardAttributes];
    int n = 0;
    for (std::uint32_t rest = kept; rest != 0; rest &= rest - 1, ++n) {
        const int i = __builtin_ctz(rest);
        keys[n] = standard_name(i);
        values[n] = value_of(i);
    }
    return dict_of_str_items(keys, values, n);
}

// The position of the standard name equal to `key`, an exact str; -1 if there is none.
int standard_position_of(PyObject* key) noexcept;

// Whether `keys` is the standard list, holding its standard names.
bool standard_keys(PyObject* keys) noexcept;

// A new dict of the 21 standard names in their order, name i with values[i]: a copy of a
// dict of those names made once, its values then replaced, which is the very dict that
// adding the pairs one by one makes (its table of the same size and kind, in the same
// order), without that dict's two resizes. Runs no code: str keys, values held by the caller.
Ref standard_map(PyObject* const* values);

// What a converted map of the standard attributes holds when its 15 flags are the ints 0
// and 1 (each the interpreter's own small int) and one leg class is set: bit i for flag i,
// then the leg class. Every row of the table has one.
using RowCode = std::uint32_t;

// A new map of the row with this code if one was remembered; an empty Ref otherwise.
// Applies only while `keys` is the standard list holding its standard names.
Ref copy_remembered_map(PyObject* keys, RowCode code);

// The remembered map itself, for a caller that only reads it and hands out nothing of it
// but copies; an empty Ref if there is none.
Ref remembered_map(PyObject* keys, RowCode code);

// Remembers `map`, just built for the row with this code, when copy_remembered_map would
// use it.
void remember_map(PyObject* keys, RowCode code, PyObject* map);

}  // namespace zoo
