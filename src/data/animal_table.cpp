// The built-in animal table: 101 rows of name, twelve flags, leg count, three flags and
// class number, stored as constant data and turned into Python lists on demand.
#include "data/animal_table.hpp"

#include "core/names.hpp"

#include <array>
#include <cstdint>

namespace zoo {

namespace {

// Keeps the animal data as compile-time constants and hands it out as fresh Python lists, one set
// per call. Data moves in three stages: the constants give interned name strings, names and
// numbers are packed into one tuple per row, and each table copies those tuples into new lists.
// The names must exist before the first table is built, because the tuple stage takes references
// to them without a null check. Names and tuples live in two process-wide arrays whose first
// element doubles as the "already made" flag, so each array is filled completely or left
// untouched.
struct AnimalRecord {
    const char* name;
    std::array<std::uint8_t, kRowFields - 1> numbers;  // fields 1 to 17
};

// The row count must match kTableRows: a surplus row fails to compile, but a missing one would
// leave a trailing record with a null name, which make_row_names would pass on to be interned.
// Names are not unique keys: the two "frog" rows differ only in field 11, 0 in the first and 1 in
// the second. The largest number is 8, a leg count, so a byte holds each value with room to spare.
constexpr std::array<AnimalRecord, kTableRows> kAnimals{{
    {"aardvark", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 0, 0, 1, 1}},
    {"antelope", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"bass", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"bear", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 0, 0, 1, 1}},
    {"boar", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"buffalo", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"calf", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1}},
    {"carp", {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 4}},
    {"catfish", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"cavy", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 0, 1, 0, 1}},
    {"cheetah", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"chicken", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 1, 0, 2}},
    {"chub", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"clam", {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
    {"crab", {0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 4, 0, 0, 0, 7}},
    {"crayfish", {0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 6, 0, 0, 0, 7}},
    {"crow", {0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"deer", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"dogfish", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 4}},
    {"dolphin", {0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1}},
    {"dove", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 1, 0, 2}},
    {"duck", {0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"elephant", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"flamingo", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2}},
    {"flea", {0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6}},
    {"frog", {0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 4, 0, 0, 0, 5}},
    {"frog", {0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 4, 0, 0, 0, 5}},
    {"fruitbat", {1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 0, 1}},
    {"giraffe", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"girl", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 2, 0, 1, 1, 1}},
    {"gnat", {0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6}},
    {"goat", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1}},
    {"gorilla", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 2, 0, 0, 1, 1}},
    {"gull", {0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"haddock", {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"hamster", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 0, 1}},
    {"hare", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1}},
    {"hawk", {0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"herring", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"honeybee", {1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 6, 0, 1, 0, 6}},
    {"housefly", {1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6}},
    {"kiwi", {0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"ladybird", {0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6}},
    {"lark", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"leopard", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"lion", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"lobster", {0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 6, 0, 0, 0, 7}},
    {"lynx", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"mink", {1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"mole", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1}},
    {"mongoose", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"moth", {1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6}},
    {"newt", {0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 5}},
    {"octopus", {0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 8, 0, 0, 1, 7}},
    {"opossum", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1}},
    {"oryx", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"ostrich", {0, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2}},
    {"parakeet", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 1, 0, 2}},
    {"penguin", {0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2}},
    {"pheasant", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"pike", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 4}},
    {"piranha", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"pitviper", {0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 3}},
    {"platypus", {1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"polecat", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"pony", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1}},
    {"porpoise", {0, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1}},
    {"puma", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"pussycat", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1}},
    {"raccoon", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"reindeer", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 1, 1, 1}},
    {"rhea", {0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2}},
    {"scorpion", {0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 8, 1, 0, 0, 7}},
    {"seahorse", {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"seal", {1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1}},
    {"sealion", {1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1}},
    {"seasnake", {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 3}},
    {"seawasp", {0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 7}},
    {"skimmer", {0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"skua", {0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"slowworm", {0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 3}},
    {"slug", {0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7}},
    {"sole", {0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 4}},
    {"sparrow", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
    {"squirrel", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 0, 1}},
    {"starfish", {0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 7}},
    {"stingray", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 1, 4}},
    {"swan", {0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2}},
    {"termite", {0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 6, 0, 0, 0, 6}},
    {"toad", {0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 4, 0, 0, 0, 5}},
    {"tortoise", {0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 4, 1, 0, 1, 3}},
    {"tuatara", {0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 0, 3}},
    {"tuna", {0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 4}},
    {"vampire", {1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 0, 1}},
    {"vole", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 4, 1, 0, 0, 1}},
    {"vulture", {0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 0, 2, 1, 0, 1, 2}},
    {"wallaby", {1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 2, 1, 0, 1, 1}},
    {"wasp", {1, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 6, 0, 0, 0, 6}},
    {"wolf", {1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 4, 1, 0, 1, 1}},
    {"worm", {0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7}},
    {"wren", {0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 2, 1, 0, 0, 2}},
}};

// The name strings, made once and shared by every table (the two "frog" rows share one).
std::array<PyObject*, kTableRows> row_names{};

// Each row as a tuple of its 18 values, made at the first construction of a table and
// lasting for the life of the process (in bare pointers, so that no static destructor runs
// after the interpreter has finalised). A new table copies them into new lists.
std::array<PyObject*, kTableRows> row_tuples{};

// Needs row_names filled. Works on a local array and publishes it only at the end, so a failure
// part-way leaves row_tuples all null and the next build_table starts again from nothing.
void make_row_tuples() {
    std::array<PyObject*, kTableRows> made{};
    for (std::size_t i = 0; i < kTableRows; ++i) {
        PyObject* row = PyTuple_New(kRowFields);
        if (row == nullptr) {
            // If row 5 fails, made[0] to made[4] hold tuples and the rest are still null, hence
            // the X form, which skips nulls. The Python error set by PyTuple_New stays in place
            // for PythonError to carry.
            for (PyObject* p : made) Py_XDECREF(p);
            throw PythonError{};
        }
        // From here the array owns the tuple. Nothing later in this pass can fail, so a tuple is
        // never published half filled.
        made[i] = row;
        // PyTuple_SET_ITEM takes over a reference, so the tuple needs one of its own; without
        // this, row_names and the tuple would share a single count.
        Py_INCREF(row_names[i]);
        PyTuple_SET_ITEM(row, 0, row_names[i]);
        for (std::size_t f = 1; f < kRowFields; ++f) {
            // Field 0 is the name, which shifts the numbers by one: for "aardvark", field 13 reads
            // numbers[12], its 4 legs, and field 17 reads numbers[16], its class 1.
            PyTuple_SET_ITEM(row, f, small_int(kAnimals[i].numbers[f - 1]));  // cached, never fails
        }
    }
    row_tuples = made;
}

}  // namespace

// Only nulls the pointers; no reference is dropped, so the objects themselves are left as they
// are. Both "already made" flags are cleared too, so make_row_names has to run again before the
// next build_table.
void forget_rows() noexcept {
    row_names = {};
    row_tuples = {};
}

void make_row_names() {
    // Checking one element is enough, since the array is assigned whole and only after every name
    // was made. A repeated call therefore does nothing.
    if (row_names[0] != nullptr) return;
    std::array<PyObject*, kTableRows> made{};
    for (std::size_t i = 0; i < kTableRows; ++i) {
        // Interning returns the same object for equal text, so both "frog" entries point to one
        // string, and each entry owns its own reference to it.
        made[i] = PyUnicode_InternFromString(kAnimals[i].name);
        if (made[i] == nullptr) {
            // The entry that just failed is null, as are those after it, and Py_XDECREF passes
            // over them.
            for (PyObject* p : made) Py_XDECREF(p);
            throw PythonError{};
        }
    }
    row_names = made;
}

// Each call makes 102 new lists, the outer one and 101 rows, so a caller may change or reorder its
// table without affecting another. Only the strings and ints inside are shared, and those are
// immutable.
Ref build_table() {
    // The tuples are made on the first call and reused afterwards, which leaves later calls with
    // plain copying.
    if (row_tuples[0] == nullptr) make_row_tuples();
    Ref table = Ref::steal(PyList_New(kTableRows));
    for (std::size_t i = 0; i < kTableRows; ++i) {
        // PyList_SET_ITEM takes over the new row list, so nothing is released here. If a copy
        // fails, require throws and the Ref frees the outer list with the rows placed so far; its
        // remaining slots are null, which list deallocation accepts.
        PyList_SET_ITEM(table.get(), i, require(PySequence_List(row_tuples[i])));
    }
    return table;
}

}  // namespace zoo
