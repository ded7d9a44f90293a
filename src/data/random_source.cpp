// The module's only source of randomness: numpy's global generator, looked up afresh per
// draw so that a caller can substitute zoo.np.
#include "data/random_source.hpp"

#include <array>
#include <cstdint>

#include "core/address_table.hpp"
#include "core/names.hpp"
#include "core/namespace.hpp"
#include "core/numpy_types.hpp"

namespace zoo {

namespace {

// obj.name. For a plain module and a name that the module type itself does not define,
// getattr finds exactly the namespace entry, so read that straight away; anything else
// takes the general route.
Ref attribute(PyObject* obj, PyObject* name) {
    if (PyModule_CheckExact(obj)) {
        if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), name)) {
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) throw PythonError{};
    }
    return getattr(obj, name);
}

// A new range(n) or list of the population's items, for a call.
Ref population_object(const detail::Population& population) {
    if (population.items == nullptr) {
        Ref count = Ref::steal(PyLong_FromSsize_t(population.n));
        return call1(reinterpret_cast<PyObject*>(&PyRange_Type), count.get());
    }
    Ref list = Ref::steal(PyList_New(population.n));
    for (Py_ssize_t i = 0; i < population.n; ++i) {
        Py_INCREF(population.items[i]);
        PyList_SET_ITEM(list.get(), i, population.items[i]);
    }
    return list;
}

}  // namespace

namespace detail {

ResolvedDraw choice_cache, random_cache;

bool native_position(DrawGroup& group, PyObject* state, const Population& population, Py_ssize_t* position) {
    // The array choice() makes of range(n), or of a list of ints that fit a long, holds
    // numpy's default integers; an index of it is one of those scalars.
    if (population.n < 1 || population.n > 0xFFFFFFFFll || !default_int_scalars()) return false;
    BitGen* g = group.enter(state);
    if (g == nullptr) return false;
    *position = static_cast<Py_ssize_t>(bounded_index(g, static_cast<std::uint64_t>(population.n)));
    return true;
}

Ref native_choice(DrawGroup& group, PyObject* state, const Population& population) {
    Py_ssize_t index = 0;
    if (!native_position(group, state, population, &index)) return Ref();
    if (population.items == nullptr) return new_default_int(index);
    // The populations are the module's own ints; 0 and 1 are the interpreter's, read at once.
    PyObject* item = population.items[index];
    return new_default_int(item == names.zero ? 0 : item == names.one ? 1 : PyLong_AsLong(item));
}

namespace {

// Bindings of zoo.np met before, each remembered as the draw cache remembered it, so that
// going back to one (as a caller does that binds a generator of its own around each step)
// costs one look-up of zoo.np rather than all three. Like the cache, an entry owns
// nothing. It is found by the identity of what zoo.np names now, a live object, and holds
// only while that object's namespace is the one remembered and neither it nor its
// `random`'s namespace has changed: counters take values never seen before, so a module
// made where a freed one lay never matches, and reading them in this order reads only
// what the live module holds.
// Vouched for by the module's identity, its dict's identity, and the counters of its dict
// and of its random's, read in that order; owns nothing.
struct Binding {
    PyObject* np_dict = nullptr;  // identity only
    ResolvedDraw draw;            // without zoo's own counter, which is the caller's

    bool empty() const noexcept { return draw.function == nullptr; }
};

constexpr int kBindingSetBits = 8;
std::array<AddressTable<Binding, kBindingSetBits, 2>, 2> bindings;  // by DrawKind

auto binds(PyObject* np) {
    return [np](const Binding& b) { return b.draw.function != nullptr && b.draw.np == np; };
}

// The binding remembered for `np`, a plain module, while it holds; else null. Runs no code.
const ResolvedDraw* known_binding(DrawKind kind, PyObject* np) noexcept {
    if (!kRememberLookups) return nullptr;
    auto& table = bindings[static_cast<int>(kind)];
    const Binding* b = table.find(table.slot_of(np), binds(np));
    if (b == nullptr) return nullptr;
    const ResolvedDraw& d = b->draw;
    if (PyModule_GetDict(np) != b->np_dict || *d.counters[1] != d.seen[1] || *d.counters[2] != d.seen[2] ||
        !Py_IS_TYPE(d.random, &PyModule_Type)) {
        return nullptr;
    }
    return &d;
}

void remember_binding(DrawKind kind, const ResolvedDraw& draw) noexcept {
    auto& table = bindings[static_cast<int>(kind)];
    Binding& b = table.place(table.slot_of(draw.np), binds(draw.np));
    b.np_dict = PyModule_GetDict(draw.np);
    b.draw = draw;
}

// Makes `cache` describe `function`, found through `np` and `random`. Nothing is held or
// released, so no code runs while it changes.
void remember(ResolvedDraw& cache, PyObject* np, PyObject* random, PyObject* function,
              const std::uint64_t* const counters[3], const std::uint64_t seen[3], DrawKind kind) noexcept {
    if (!kRememberLookups) return;
    cache.np = np;
    cache.random = random;
    cache.function = function;
    const bool method = Py_IS_TYPE(function, &PyMethod_Type);
    cache.callee = method ? PyMethod_GET_FUNCTION(function) : function;
    cache.bound_self = method ? PyMethod_GET_SELF(function) : nullptr;
    cache.native = genuine_state(function, kind);
    for (int i = 0; i < 3; ++i) {
        cache.counters[i] = counters[i];
        cache.seen[i] = seen[i];
    }
    remember_binding(kind, cache);
}

// `cache` made `known`, vouched for by zoo's own counter as it was before zoo.np was read.
void install(ResolvedDraw& cache, const ResolvedDraw& known, const Seen& zoo) noexcept {
    cache = known;
    cache.counters[0] = zoo.counter;
    cache.seen[0] = zoo.count;
}

// The draw through the cache of its kind, which holds.
Ref draw_remembered(DrawGroup& group, const Population* population) {
    if (population) {
        if (PyObject* state = choice_cache.native) {
            if (Ref drawn = native_choice(group, state, *population)) return drawn;
        }
        return call_choice(group, *population);
    }
    if (PyObject* state = random_cache.native) {
        if (Ref drawn = native_random(group, state)) return drawn;
    }
    return call_random(group);
}

// With zoo.np a plain module whose numpy is known, the draws found through it are
// remembered, this kind's and the other's; false when it is not known.
bool install_known(ResolvedDraw& cache, DrawKind kind, PyObject* np, const Seen& zoo_seen) {
    const ResolvedDraw* known = known_binding(kind, np);
    if (known == nullptr) return false;
    install(cache, *known, zoo_seen);
    // The other draw is found through the same zoo.np: what is known of it holds too, so that
    // its first draw need not look zoo.np up once more.
    const DrawKind other = kind == DrawKind::choice ? DrawKind::random : DrawKind::choice;
    if (const ResolvedDraw* also = known_binding(other, np)) {
        install(other == DrawKind::choice ? choice_cache : random_cache, *also, zoo_seen);
    }
    return true;
}

// Remembers `function`, found as np.random.<name> through the plain modules `np` and
// `random`, when all three namespaces are followed and it came straight out of them.
void remember_found(ResolvedDraw& cache, DrawKind kind, PyObject* name, const Seen& zoo_seen, PyObject* np,
                    PyObject* random, PyObject* function) {
    PyObject* np_dict = PyModule_GetDict(np);
    PyObject* random_dict = PyModule_GetDict(random);
    // Counted before the namespaces are compared with what was found, since comparing keys
    // may run code that changes them; each count read as its dict is followed, and all three
    // still holding once the last is: following a dict may take the cell of one followed before.
    const Seen np_seen = follow(np_dict);
    const Seen random_seen = follow(random_dict);
    if (!(np_seen && random_seen && zoo_seen.holds() && np_seen.holds())) return;
    const std::uint64_t* counters[3] = {zoo_seen.counter, np_seen.counter, random_seen.counter};
    const std::uint64_t seen[3] = {zoo_seen.count, np_seen.count, random_seen.count};
    if (PyDict_GetItemWithError(np_dict, names.random) == random &&
        PyDict_GetItemWithError(random_dict, name) == function) {
        remember(cache, np, random, function, counters, seen, kind);
    }
}

// np.random.<name>(*population) when np.random is a plain module: native when `function`
// is a genuine state's own method, a call otherwise.
Ref draw_through_function(PyObject* function, DrawKind kind, DrawGroup& group, const Population* population) {
    if (PyObject* state = genuine_state(function, kind)) {
        Ref drawn = population ? native_choice(group, state, *population) : native_random(group, state);
        if (drawn) return drawn;
    }
    group.note_code();
    Ref argument = population ? population_object(*population) : Ref();
    PyObject* args[1] = {argument.get()};
    return Ref::steal(PyObject_Vectorcall(function, args, population ? 1 : 0, nullptr));
}

// np.random.<name>(*population) when np.random is any other object.
Ref draw_through_object(PyObject* random, PyObject* name, DrawGroup& group, const Population* population) {
    // An exact RandomState in any other namespace: its methods are its type's.
    if (is_exact_random_state(random)) {
        Ref drawn = population ? native_choice(group, random, *population) : native_random(group, random);
        if (drawn) return drawn;
    }
    // Any other object: a method call, which binds through its type as usual.
    group.note_code();
    Ref argument = population ? population_object(*population) : Ref();
    PyObject* with_self[2] = {random, argument.get()};
    return Ref::steal(PyObject_VectorcallMethod(name, with_self, population ? 2 : 1, nullptr));
}

// np.random.<name>(*population), looking every name up and remembering what it found.
Ref resolve_and_draw(ResolvedDraw& cache, PyObject* name, DrawKind kind, DrawGroup& group,
                     const Population* population) {
    group.note_code();
    PyObject* globals = module_namespace();
    // Counted before zoo.np is looked up: a change made by code run during the look-up
    // shows as another count.
    const Seen zoo_seen = globals ? follow(globals) : Seen{};
    const bool followed = zoo_seen.counter != nullptr;
    bool in_namespace = false;
    Ref np = module_global(names.np, &in_namespace);
    // Whether zoo.np is a plain module is asked again after each look-up: a module's class
    // may be assigned by code that a look-up runs.
    const auto plain_np = [&] { return followed && in_namespace && PyModule_CheckExact(np.get()); };
    if (plain_np() && install_known(cache, kind, np.get(), zoo_seen)) return draw_remembered(group, population);
    Ref random = attribute(np.get(), names.random);
    if (!PyModule_CheckExact(random.get())) return draw_through_object(random.get(), name, group, population);
    Ref function = attribute(random.get(), name);
    if (plain_np()) remember_found(cache, kind, name, zoo_seen, np.get(), random.get(), function.get());
    if (PyErr_Occurred()) throw PythonError{};
    return draw_through_function(function.get(), kind, group, population);
}

}  // namespace

Ref choice_through(PyObject* function, DrawGroup& group, Py_ssize_t n) {
    const Population population{nullptr, n};
    return draw_through_function(function, DrawKind::choice, group, &population);
}

Ref choice_by_name(DrawGroup& group, const Population& population) {
    return resolve_and_draw(choice_cache, names.choice, DrawKind::choice, group, &population);
}

Ref random_by_name(DrawGroup& group) {
    return resolve_and_draw(random_cache, names.random, DrawKind::random, group, nullptr);
}

Ref call_choice(DrawGroup& group, const Population& population) {
    group.note_code();
    const ResolvedCall call(choice_cache);
    Ref argument = population_object(population);
    PyObject* room[2] = {nullptr, argument.get()};
    return call(room + 1, 1);
}

Ref call_random(DrawGroup& group) {
    group.note_code();
    const ResolvedCall call(random_cache);
    PyObject* room[1] = {nullptr};
    return call(room + 1, 0);
}

bool keeps_by_comparing(PyObject* draw) {
    Ref below = Ref::steal(PyObject_RichCompare(draw, names.half, Py_LT));
    return truth(below.get());
}

}  // namespace detail

void forget_resolved_draws() noexcept {
    detail::choice_cache = detail::ResolvedDraw{};
    detail::random_cache = detail::ResolvedDraw{};
}

}  // namespace zoo
