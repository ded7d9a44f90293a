// The built-in animal table.
#pragma once

#include <cstddef>

#include "core/ref.hpp"

namespace zoo {

constexpr std::size_t kTableRows = 101;
constexpr std::size_t kRowFields = 18;

// Makes the shared row-name strings; called once from module initialisation.
void make_row_names();
void forget_rows() noexcept;

// A new list of 101 new row lists: [name, 17 ints] each.
Ref build_table();

}  // namespace zoo
