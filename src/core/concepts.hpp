// The four concepts, each written once: its name, its class attribute and what it requires.
#pragma once

#include <cstddef>

namespace zoo {

struct Requirement {
    const char* attribute;
    int value;
};

struct Concept {
    const char* name;             // its key in _concept_def
    const char* class_attribute;  // the class attribute that holds its definition dict
    const Requirement* requirements;
    std::size_t count;
    int listed_at;  // its place in _concept_def, which orders them otherwise
};

namespace concept_rows {
inline constexpr Requirement kVertebrate[] = {{"backbone", 1}};
inline constexpr Requirement kShellfish[] = {{"hair", 0},    {"feathers", 0}, {"milk", 0}, {"airborne", 0},
                                             {"toothed", 0}, {"backbone", 0}, {"fins", 0}, {"4_legs", 0}};
inline constexpr Requirement kPet[] = {{"tail", 1}, {"domestic", 1}, {"catsize", 1}};
inline constexpr Requirement kMammal[] = {{"feathers", 0}, {"milk", 1},   {"backbone", 1}, {"breathes", 1},
                                          {"venomous", 0}, {"5_legs", 0}, {"6_legs", 0},   {"8_legs", 0}};
}  // namespace concept_rows

template <std::size_t N>
constexpr Concept concept_row(const char* name, const char* attribute, const Requirement (&rows)[N], int at) {
    return {name, attribute, rows, N, at};
}

// In the order of the class attributes.
inline constexpr Concept kConcepts[] = {
    concept_row("vertebrate", "_vertebrate", concept_rows::kVertebrate, 2),
    concept_row("shellfish", "_shellfish", concept_rows::kShellfish, 0),
    concept_row("pet", "_pet", concept_rows::kPet, 3),
    concept_row("mammal", "_mammal", concept_rows::kMammal, 1),
};

}  // namespace zoo
