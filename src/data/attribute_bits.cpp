// Bit sets of standard-attribute maps, and concept definitions as masks over them.
#include "data/attribute_bits.hpp"

#include <array>

#include "core/address_table.hpp"
#include "core/dict_versions.hpp"
#include "core/names.hpp"
#include "core/numpy_types.hpp"

namespace zoo {

namespace {

// Maps are identified by address and change count together. Counts come from one counter
// that only grows, so a later dict at a reused address never matches an old note, and no
// reference needs to be held. A dict that cannot be followed is never noted.
// Vouched for by the map's identity and counter.
// Owns nothing.
struct Note {
    PyObject* map = nullptr;
    std::uint64_t version = 0;
    AttributeBits bits;

    bool empty() const noexcept { return map == nullptr; }
};

// Two notes for each address hash, in sets four times as many as the shown maps of 256
// environments stepped in turn, so that a map seldom loses its note before it is scored.
constexpr int kNoteSetBits = 10;
static_assert(sizeof(Note) <= 32);  // a set per cache line
AddressTable<Note, kNoteSetBits, 2> notes;

// A definition as masks: the map must show every attribute of `mask`, with the values of
// `ones`. `never`: some requirement no standard map can meet.
// Vouched for by the definition's identity and counter.
// Owns nothing.
struct Requirement {
    PyObject* definition = nullptr;  // identified like the maps above
    std::uint64_t version = 0;
    std::uint32_t mask = 0;
    std::uint32_t ones = 0;
    bool never = false;
    bool expressible = false;

    bool empty() const noexcept { return definition == nullptr; }
};

constexpr int kRequirementBits = 3;
AddressTable<Requirement, kRequirementBits, 1> requirements;

Requirement& requirement_for(PyObject* definition) {
    return requirements.place(requirements.slot_of(definition),
                              [definition](const Requirement& r) { return r.definition == definition; });
}

// Reading the definition runs no code: str keys compare with the standard names by value,
// and int values are read directly.
ZOO_NOINLINE const Requirement& compile(PyObject* definition) {
    Requirement& r = requirement_for(definition);
    r = Requirement{};
    r.definition = definition;
    const std::uint64_t* changes = follow_dict(definition);
    r.version = changes ? *changes : 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(definition, &pos, &key, &value)) {
        long v = 0;
        if (!PyUnicode_CheckExact(key) || !integer_by_value(value, &v)) return r;  // not expressible
        const int i = standard_position_of(key);
        if (i < 0 || (v != 0 && v != 1)) {
            r.never = true;  // a key no standard map holds, or a value none holds
            continue;
        }
        r.mask |= std::uint32_t{1} << i;
        if (v == 1) r.ones |= std::uint32_t{1} << i;
    }
    r.expressible = r.version != 0;
    return r;
}

}  // namespace

int attribute_bit(PyObject* value) {
    if (value == names.zero) return 0;
    if (value == names.one) return 1;
    long v = 0;
    return integer_by_value(value, &v) && (v == 0 || v == 1) ? static_cast<int>(v) : -1;
}

AttributeBits bits_of_row(RowCode code) {
    const std::uint32_t leading = code & 0xFFFu;         // flags 0-11: attributes 0-11
    const std::uint32_t trailing = (code >> 12) & 0x7u;  // flags 12-14: attributes 18-20
    const std::uint32_t leg = code >> 15;                // one of the six leg classes
    AttributeBits bits;
    bits.shown = kAllShown;
    bits.ones = leading | (std::uint32_t{1} << (12 + leg)) | trailing << 18;
    bits.known = true;
    return bits;
}

void note_map(PyObject* map, const AttributeBits& bits) {
    if (!kRememberLookups || !bits.known || !PyDict_CheckExact(map)) return;
    const std::uint64_t* changes = follow_dict(map);
    if (changes == nullptr) return;
    Note& n = notes.place(notes.slot_of(map), [map](const Note& note) { return note.map == map; });
    n.map = map;
    n.version = *changes;
    n.bits = bits;
}

AttributeBits noted_bits(PyObject* map) {
    const auto& ways = notes.set(notes.slot_of(map));
    const Note& n = ways[0].map == map ? ways[0] : ways[1];
    if (n.map == map && PyDict_CheckExact(map) && n.version == changes_of(map)) return n.bits;
    return AttributeBits{};
}

bool test_by_bits(PyObject* definition, const AttributeBits& bits, bool* holds) {
    if (!kRememberLookups || !bits.known || !PyDict_CheckExact(definition)) return false;
    const Requirement* r = &requirement_for(definition);
    if (r->definition != definition || r->version != changes_of(definition)) r = &compile(definition);
    if (!r->expressible) return false;
    *holds = !r->never && (bits.shown & r->mask) == r->mask && (bits.ones & r->mask) == r->ones;
    return true;
}

}  // namespace zoo
