// Core: a zoo environment, the generator it draws from, and the observation last shown.
// Its step calls the environment's action drawing from that generator (generator_swap.hpp)
// and turns the attribute map into int8 rows, the whole of a Gymnasium step but its bookkeeping.
#include "gymcore/core.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "gymcore/generator_swap.hpp"
#include "gymcore/labels.hpp"
#include "gymcore/outputs.hpp"
#include "gymcore/numpy_api.hpp"
#include "gymcore/rows.hpp"

namespace zoolab {

namespace {

struct Constants {
    PyObject* name;
    PyObject* mask;
    PyObject* x;
    PyObject* repeat;
    PyObject* attributes;
    PyObject* correct;
    PyObject* new_animal;
    PyObject* flagged[4];    // "_name", "_attributes", "_correct", "_new_animal"
    PyObject* labels[2];     // the labels 0 and 1
    PyObject* reward_right;  // 0.0
    PyObject* reward_wrong;  // -1.0
};
Constants constants;
PyTypeObject* core_type = nullptr;

// Outcome of the step last taken.
enum Outcome : int { kNotStarted = -2, kStarted = 1, kRight = 0, kWrong = -1 };

struct Core {
    PyObject_HEAD
    PyObject* world;       // the zoo environment
    PyObject* generator;   // what zoo draws from while the environment runs
    PyObject* binding;     // its generator_binding(), or nullptr
    PyObject* attributes;  // tuple of str: the order of the rows
    PyObject* shown;       // the attribute map shown last; nullptr before start()
    bool repeat_flag;      // observations carry "repeat"
    bool flat;             // an observation is one int8 row: mask, [repeat,] x
    int infos;             // the Info bits of the keys that infos hold
    bool repeated;         // the map shown last came again after a wrong answer
    int outcome;
};

Core* as_core(PyObject* self) { return reinterpret_cast<Core*>(self); }

// What one action gave. Holds the map shown, so that building the outputs from it is safe
// even if code run meanwhile (a conversion, a finaliser) steps the Core again.
struct Step {
    PyObject* reward;  // borrowed from constants, or owned below
    Ref owned_reward;
    Ref shown;
    bool correct;
    bool fresh;
    bool repeated;
};

// One action of the environment; the Core then shows what it returned.
Step advance(Core* core, GeneratorScope& scope, PyObject* label) {
    Ref result = scope.action(core->world, core->generator, core->binding, label);
    if (!PyTuple_CheckExact(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
        raise_error(PyExc_TypeError, "zoo's action returned %.100s, not a (reward, observation) pair",
                    Py_TYPE(result.get())->tp_name);
    }
    PyObject* r = PyTuple_GET_ITEM(result.get(), 0);
    PyObject* x = PyTuple_GET_ITEM(result.get(), 1);
    if (!PyDict_Check(x)) {
        raise_error(PyExc_TypeError, "zoo showed a %.100s where an attribute dict belongs", Py_TYPE(x)->tp_name);
    }
    Step step{};
    int overflow = 0;
    const long bit = PyLong_CheckExact(r) ? PyLong_AsLongAndOverflow(r, &overflow) : 1;
    if (bit == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow == 0 && (bit == 0 || bit == -1)) {
        step.reward = bit == 0 ? constants.reward_right : constants.reward_wrong;
        step.correct = bit == 0;
    } else {
        step.owned_reward = Ref::steal(PyNumber_Float(r));
        step.reward = step.owned_reward.get();
        step.correct = PyFloat_AS_DOUBLE(step.reward) == 0.0;
    }
    step.fresh = x != core->shown;
    step.repeated = !step.fresh;
    step.shown = Ref::borrow(x);
    Py_INCREF(x);
    Py_XSETREF(core->shown, x);
    core->repeated = step.repeated;
    core->outcome = step.correct ? kRight : kWrong;
    return step;
}

Ref name_of(Core* core) {
    PyObject* args[1] = {core->world};
    return Ref::steal(PyObject_VectorcallMethod(constants.name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyArray_Descr* int8_descr = nullptr;

// A new 1-d int8 array of n items, left as it comes.
Ref new_int8(npy_intp n) {
    Py_INCREF(int8_descr);  // stolen by the call
    return Ref::steal(PyArray_NewFromDescr(&PyArray_Type, int8_descr, 1, &n, nullptr, nullptr, 0, nullptr));
}

std::int8_t* int8_data(PyObject* array) {
    return static_cast<std::int8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

// {"mask": ..., ["repeat": ...,] "x": ...}: the keys in the order Gymnasium's Dict space keeps;
// flat, the same laid end to end in one row, as FlattenObservation lays them out.
Ref observation(Core* core, const Step& step) {
    npy_intp n = PyTuple_GET_SIZE(core->attributes);
    if (core->flat) {
        const npy_intp r = core->repeat_flag ? 1 : 0;
        Ref row = new_int8(2 * n + r);
        std::int8_t* data = int8_data(row.get());
        fill_rows(step.shown.get(), core->attributes, data, data + n + r);
        if (r != 0) data[n] = step.repeated ? 1 : 0;
        return row;
    }
    Ref mask = new_int8(n);
    Ref x = new_int8(n);
    fill_rows(step.shown.get(), core->attributes, int8_data(mask.get()), int8_data(x.get()));
    Ref obs = new_dict();
    dict_set(obs.get(), constants.mask, mask.get());
    if (core->repeat_flag) {
        Ref repeat = new_int8(1);
        int8_data(repeat.get())[0] = step.repeated ? 1 : 0;
        dict_set(obs.get(), constants.repeat, repeat.get());
    }
    dict_set(obs.get(), constants.x, x.get());
    return obs;
}

// {"name": ..., "attributes": a copy of the map}, as far as the Core's infos ask: the copy
// keeps a caller's changes away from the map that zoo scores the next answer against.
Ref base_info(Core* core, const Step& step) {
    Ref info = new_dict();
    if (core->infos & kName) dict_set(info.get(), constants.name, name_of(core).get());
    if (core->infos & kAttributes) {
        dict_set(info.get(), constants.attributes, Ref::steal(PyDict_Copy(step.shown.get())).get());
    }
    return info;
}

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"world", "generator", "attributes", "repeat_flag", "infos", "flat", nullptr};
    PyObject *world, *generator, *attributes;
    int repeat_flag = 0, infos = kEveryInfo, flat = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO!|pip:Core", const_cast<char**>(keywords), &world, &generator,
                                     &PyTuple_Type, &attributes, &repeat_flag, &infos, &flat)) {
        return nullptr;
    }
    if (infos < 0 || infos > kEveryInfo) {
        PyErr_Format(PyExc_ValueError, "Core: infos must be a set of bits within %d, not %d", kEveryInfo, infos);
        return nullptr;
    }
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(attributes); ++j) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(attributes, j))) {
            PyErr_SetString(PyExc_TypeError, "Core: attributes must be a tuple of str");
            return nullptr;
        }
    }
    Ref binding;
    if (guarded_status([&] { binding = generator_binding(generator); }) < 0) return nullptr;
    auto* self = reinterpret_cast<Core*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->world = Py_NewRef(world);
    self->generator = Py_NewRef(generator);
    self->binding = binding.release();
    self->attributes = Py_NewRef(attributes);
    self->shown = nullptr;
    self->repeat_flag = repeat_flag != 0;
    self->flat = flat != 0;
    self->infos = infos;
    self->repeated = false;
    self->outcome = kNotStarted;
    return reinterpret_cast<PyObject*>(self);
}

int core_traverse(PyObject* self, visitproc visit, void* arg) {
    Core* core = as_core(self);
    Py_VISIT(core->world);
    Py_VISIT(core->generator);
    Py_VISIT(core->binding);
    Py_VISIT(core->attributes);
    Py_VISIT(core->shown);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int core_clear(PyObject* self) {
    Core* core = as_core(self);
    Py_CLEAR(core->world);
    Py_CLEAR(core->generator);
    Py_CLEAR(core->binding);
    Py_CLEAR(core->attributes);
    Py_CLEAR(core->shown);
    return 0;
}

void core_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    core_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// start(): the first animal of a new environment, as (observation, info).
PyObject* core_start(PyObject* self, PyObject*) noexcept {
    return guarded([&] {
        Core* core = as_core(self);
        Step step;
        {
            GeneratorScope scope;
            step = advance(core, scope, constants.labels[0]);
        }
        step.repeated = core->repeated = false;
        core->outcome = kStarted;
        Ref obs = observation(core, step);
        Ref info = base_info(core, step);
        return Ref::steal(PyTuple_Pack(2, obs.get(), info.get()));
    });
}

void check_started(Core* core) {
    if (core->shown == nullptr) {
        raise_error(PyExc_RuntimeError, "call reset() before step()");
    }
}

// step(action): (observation, reward, False, False, info).
PyObject* core_step(PyObject* self, PyObject* action) noexcept {
    return guarded([&] {
        Core* core = as_core(self);
        PyObject* label = constants.labels[label_bit(action)];
        check_started(core);
        Step step;
        {
            GeneratorScope scope;
            step = advance(core, scope, label);
        }
        Ref obs = observation(core, step);
        Ref info = base_info(core, step);
        if (core->infos & kCorrect) dict_set(info.get(), constants.correct, step.correct ? Py_True : Py_False);
        if (core->infos & kNewAnimal) dict_set(info.get(), constants.new_animal, step.fresh ? Py_True : Py_False);
        return Ref::steal(PyTuple_Pack(5, obs.get(), step.reward, Py_False, Py_False, info.get()));
    });
}

PyObject* or_none(PyObject* p) { return Py_NewRef(p ? p : Py_None); }

PyObject* get_world(PyObject* self, void*) { return or_none(as_core(self)->world); }
PyObject* get_generator(PyObject* self, void*) { return or_none(as_core(self)->generator); }
PyObject* get_attributes(PyObject* self, void*) { return or_none(as_core(self)->attributes); }
PyObject* get_shown(PyObject* self, void*) { return or_none(as_core(self)->shown); }
PyObject* get_repeat_flag(PyObject* self, void*) { return PyBool_FromLong(as_core(self)->repeat_flag); }
PyObject* get_flat(PyObject* self, void*) { return PyBool_FromLong(as_core(self)->flat); }
PyObject* get_infos(PyObject* self, void*) { return PyLong_FromLong(as_core(self)->infos); }
PyObject* get_repeated(PyObject* self, void*) { return PyBool_FromLong(as_core(self)->repeated); }
PyObject* get_last_reward(PyObject* self, void*) {
    const int outcome = as_core(self)->outcome;
    if (outcome == kRight || outcome == kWrong) return PyFloat_FromDouble(outcome);
    Py_RETURN_NONE;
}

// __reduce__(): the arguments that make a Core like this one, and what it has shown so far.
PyObject* core_reduce(PyObject* self, PyObject*) noexcept {
    Core* core = as_core(self);
    return Py_BuildValue("O(NNNiii)(Nii)", Py_TYPE(self), or_none(core->world), or_none(core->generator),
                         or_none(core->attributes), core->repeat_flag ? 1 : 0, core->infos, core->flat ? 1 : 0,
                         or_none(core->shown), core->repeated ? 1 : 0, core->outcome);
}

// __setstate__((shown, repeated, outcome)): what __reduce__ gave, back on a Core made anew.
PyObject* core_setstate(PyObject* self, PyObject* state) noexcept {
    PyObject* shown;
    int repeated, outcome;
    if (!PyArg_ParseTuple(state, "Opi:__setstate__", &shown, &repeated, &outcome)) return nullptr;
    const bool started = shown != Py_None;
    if ((started && !PyDict_Check(shown)) || started != (outcome != kNotStarted) ||
        !(outcome == kNotStarted || outcome == kStarted || outcome == kRight || outcome == kWrong)) {
        PyErr_SetString(PyExc_ValueError, "Core.__setstate__: not a state that a Core gave");
        return nullptr;
    }
    Core* core = as_core(self);
    core->repeated = repeated != 0;
    core->outcome = outcome;
    Py_XSETREF(core->shown, started ? Py_NewRef(shown) : nullptr);  // consistent before the old map goes
    Py_RETURN_NONE;
}

PyMethodDef core_methods[] = {
    {"__reduce__", core_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nHow pickle and copy make this Core again."},
    {"__setstate__", core_setstate, METH_O, "__setstate__($self, state, /)\n--\n\nWhat the Core has shown, put back."},
    {"start", core_start, METH_NOARGS, "start($self, /)\n--\n\nThe first animal: (observation, info)."},
    {"step", core_step, METH_O,
     "step($self, action, /)\n--\n\nOne answer: (observation, reward, terminated, truncated, info)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef core_getset[] = {
    {"world", get_world, nullptr, "The zoo environment.", nullptr},
    {"generator", get_generator, nullptr, "What zoo draws from while the environment runs.", nullptr},
    {"attributes", get_attributes, nullptr, "The attribute names, in the order of the rows.", nullptr},
    {"shown", get_shown, nullptr, "The attribute map shown last, or None before start().", nullptr},
    {"repeat_flag", get_repeat_flag, nullptr, "Whether observations carry the repeat flag.", nullptr},
    {"flat", get_flat, nullptr, "Whether an observation is one int8 row (mask, [repeat,] x).", nullptr},
    {"infos", get_infos, nullptr, "The keys that infos hold, as bits: name 1, attributes 2, correct 4, new_animal 8.",
     nullptr},
    {"repeated", get_repeated, nullptr, "Whether the map shown last came again after a wrong answer.", nullptr},
    {"last_reward", get_last_reward, nullptr, "The reward of the last step, None before any.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot core_slots[] = {
    {Py_tp_doc, const_cast<char*>("Core(world, generator, attributes, repeat_flag=False, infos=15, flat=False)\n--\n\n"
                                  "One zoo environment stepped drawing from its own generator.")},
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(core_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(core_clear)},
    {Py_tp_methods, core_methods},
    {Py_tp_getset, core_getset},
    {0, nullptr},
};

PyType_Spec core_spec = {
    "zoolab._fast.Core", sizeof(Core), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, core_slots,
};

PyObject* intern(const char* text) { return require(PyUnicode_InternFromString(text)); }

Ref new_array(int ndim, npy_intp* dims, int type) { return Ref::steal(PyArray_ZEROS(ndim, dims, type, 0)); }

// ("_" + name for each name of `attributes`), made once for the attribute tuple in use.
PyObject* flagged_names(PyObject* attributes) {
    static PyObject* known = nullptr;  // both held for the life of the process
    static PyObject* flagged = nullptr;
    if (attributes == known) return flagged;
    const Py_ssize_t width = PyTuple_GET_SIZE(attributes);
    Ref made = Ref::steal(PyTuple_New(width));
    for (Py_ssize_t j = 0; j < width; ++j) {
        PyTuple_SET_ITEM(made.get(), j, require(PyUnicode_FromFormat("_%U", PyTuple_GET_ITEM(attributes, j))));
    }
    PyObject* old_known = known;
    PyObject* old_flagged = flagged;
    known = Py_NewRef(attributes);
    flagged = made.release();
    Py_XDECREF(old_known);  // str and tuples: their release runs no code
    Py_XDECREF(old_flagged);
    return flagged;
}

Ref every_one(npy_intp n) {
    Ref array = new_array(1, &n, NPY_BOOL);
    std::memset(data_of<npy_bool>(array), 1, static_cast<size_t>(n));
    return array;
}

// The infos of a step that every environment took, laid out as the sync vector env merges
// them: each key beside "_key", where it is set; for each attribute shown anywhere, its
// values as int64 and where it is shown.
Ref batch_infos(PyObject* attribute_names, int wanted, npy_intp n, const Ref& mask, const Ref& x, const Ref& names,
                const Ref& correct, const Ref& fresh) {
    Ref infos = new_dict();
    if (wanted == 0) return infos;
    const Py_ssize_t width = PyTuple_GET_SIZE(attribute_names);
    const auto* shown = data_of<std::int8_t>(mask);
    const auto* values = data_of<std::int8_t>(x);
    PyObject* flagged = flagged_names(attribute_names);
    Ref attributes = new_dict();
    if (wanted & kAttributes) {
        add_attribute_columns(
            attributes.get(), attribute_names, flagged, n,
            [&](npy_intp i, Py_ssize_t j) { return shown[i * width + j] != 0; },
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): int8 numbers, not characters; the sign is kept
            [&](npy_intp i, Py_ssize_t j) { return static_cast<npy_int64>(values[i * width + j]); });
    }
    const std::pair<PyObject*, PyObject*> entries[] = {{constants.name, names.get()},
                                                       {constants.attributes, attributes.get()},
                                                       {constants.correct, correct.get()},
                                                       {constants.new_animal, fresh.get()}};
    for (int k = 0; k < 4; ++k) {
        if (!(wanted & (1 << k))) continue;
        dict_set(infos.get(), entries[k].first, entries[k].second);
        dict_set(infos.get(), constants.flagged[k], every_one(n).get());
    }
    return infos;
}

}  // namespace

PyObject* init_core() {
    if (core_type != nullptr) return reinterpret_cast<PyObject*>(core_type);
    constants.name = intern("name");
    constants.mask = intern("mask");
    constants.x = intern("x");
    constants.repeat = intern("repeat");
    constants.attributes = intern("attributes");
    constants.correct = intern("correct");
    constants.new_animal = intern("new_animal");
    constants.flagged[0] = intern("_name");
    constants.flagged[1] = intern("_attributes");
    constants.flagged[2] = intern("_correct");
    constants.flagged[3] = intern("_new_animal");
    constants.labels[0] = require(PyLong_FromLong(0));
    constants.labels[1] = require(PyLong_FromLong(1));
    constants.reward_right = require(PyFloat_FromDouble(0.0));
    constants.reward_wrong = require(PyFloat_FromDouble(-1.0));
    init_rows();
    int8_descr =
        reinterpret_cast<PyArray_Descr*>(require(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_INT8))));
    PyObject* type = require(PyType_FromSpec(&core_spec));
    core_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

namespace {

// The Cores of step_many's first argument, a non-empty tuple of Core: how many.
Py_ssize_t checked_cores(PyObject* cores) {
    if (!PyTuple_CheckExact(cores)) {
        raise_error(PyExc_TypeError, "step_many: cores must be a tuple of Core");
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(cores);
    if (n == 0) {
        raise_error(PyExc_ValueError, "step_many: no environments");
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!Py_IS_TYPE(PyTuple_GET_ITEM(cores, i), core_type)) {
            raise_error(PyExc_TypeError, "step_many: cores must be a tuple of Core");
        }
    }
    return n;
}

// `skip` as one bool per environment, or none for None.
Ref skip_flags(PyObject* skip, Py_ssize_t n) {
    if (skip == Py_None) return Ref{};
    Ref flags = Ref::steal(PyArray_FROM_OTF(skip, NPY_BOOL, NPY_ARRAY_IN_ARRAY));
    if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(flags.get())) != n) {
        raise_error(PyExc_ValueError, "step_many: skip needs one flag per environment");
    }
    return flags;
}

// The arrays step_many fills, a row or an item per environment.
struct ManyOutputs {
    Ref mask, x, repeat, rewards, correct, fresh, names;
    npy_intp width;

    ManyOutputs(const Core* first, npy_intp n) : width(PyTuple_GET_SIZE(first->attributes)) {
        npy_intp rows[2] = {n, width};
        npy_intp flags[2] = {n, 1};
        mask = new_array(2, rows, NPY_INT8);
        x = new_array(2, rows, NPY_INT8);
        repeat = first->repeat_flag ? new_array(2, flags, NPY_INT8) : Ref::borrow(Py_None);
        rewards = new_array(1, &n, NPY_FLOAT64);
        correct = new_array(1, &n, NPY_BOOL);
        fresh = new_array(1, &n, NPY_BOOL);
        // Object arrays start with NULL slots, which numpy reads as None.
        names = Ref::steal(PyArray_SimpleNew(1, &n, NPY_OBJECT));
    }

    // Before a Core steps: it shows the attributes of the first.
    void check_width(const Core* core) const {
        if (PyTuple_GET_SIZE(core->attributes) != width) {
            raise_error(PyExc_ValueError, "step_many: the environments show different attributes");
        }
    }

    // Environment i's step, written into its row; a skipped one's name set to None.
    void put(Py_ssize_t i, Core* core, const Step& step) {
        fill_rows(step.shown.get(), core->attributes, data_of<std::int8_t>(mask) + i * width,
                  data_of<std::int8_t>(x) + i * width);
        if (core->repeat_flag && repeat.get() != Py_None) data_of<std::int8_t>(repeat)[i] = step.repeated;
        data_of<double>(rewards)[i] = PyFloat_AS_DOUBLE(step.reward);
        data_of<npy_bool>(correct)[i] = step.correct;
        data_of<npy_bool>(fresh)[i] = step.fresh;
        data_of<PyObject*>(names)[i] = (core->infos & kName) ? name_of(core).release() : Py_NewRef(Py_None);
    }

    void skip(Py_ssize_t i) { data_of<PyObject*>(names)[i] = Py_NewRef(Py_None); }
};

// Each Core not skipped steps with its label, in order, from one generator scope.
void step_each(PyObject* cores, const Ref& labels, const npy_bool* skipped, ManyOutputs& out) {
    const auto* label_values = data_of<npy_int64>(labels);
    GeneratorScope scope;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cores); ++i) {
        if (skipped && skipped[i]) {
            out.skip(i);
            continue;
        }
        Core* core = as_core(PyTuple_GET_ITEM(cores, i));
        out.check_width(core);
        out.put(i, core, advance(core, scope, constants.labels[label_values[i]]));
    }
}

}  // namespace

// step_many(cores, actions, skip=None) -> (mask, x, repeat, rewards, correct, new_animal, names, infos)
// Rows of environments marked in `skip` are left zero (names None), for the caller to fill,
// and infos is then None: the caller merges them.
PyObject* step_many(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> Ref {
        if (kwnames != nullptr || nargs < 2 || nargs > 3) {
            raise_error(PyExc_TypeError, "step_many(cores, actions, skip=None) takes 2 or 3 positional arguments");
        }
        PyObject* cores = args[0];
        const Py_ssize_t n = checked_cores(cores);
        Ref labels = batch_labels(args[1], n);
        Ref skip = skip_flags(nargs == 3 ? args[2] : Py_None, n);
        const npy_bool* skipped = skip ? data_of<npy_bool>(skip) : nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!(skipped && skipped[i])) check_started(as_core(PyTuple_GET_ITEM(cores, i)));
        }
        Core* first = as_core(PyTuple_GET_ITEM(cores, 0));
        ManyOutputs out(first, n);
        step_each(cores, labels, skipped, out);
        Ref infos =
            skip ? Ref::borrow(Py_None)
                 : batch_infos(first->attributes, first->infos, n, out.mask, out.x, out.names, out.correct, out.fresh);
        return Ref::steal(PyTuple_Pack(8, out.mask.get(), out.x.get(), out.repeat.get(), out.rewards.get(),
                                       out.correct.get(), out.fresh.get(), out.names.get(), infos.get()));
    });
}

}  // namespace zoolab
