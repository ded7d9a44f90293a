// Items of plain dicts looked up by a str, remembered while the dict stays unchanged.
#pragma once

#include "core/ref.hpp"

namespace zoo {

// dict[key], with what dict[key] raises. For an exact dict whose keys are all exact str and
// an exact str key (looking that up runs no code), an item found is remembered for as long
// as the dict stays unchanged, and found again without a look-up.
Ref dict_item(PyObject* dict, PyObject* key);

// dict[key] when dict_item remembers it and it still holds (found without a look-up, so
// without running code); null otherwise.
PyObject* remembered_item(PyObject* dict, PyObject* key) noexcept;

// Whether every key of `dict` is an exact str: looking anything up by a str in it then runs
// no code.
bool str_keys_only(PyObject* dict);

}  // namespace zoo
