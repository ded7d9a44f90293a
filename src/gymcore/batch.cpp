// The batched core. An environment's state is a Slot (what it shows and how its episode
// stands) and its Streams (the RandomState it draws animals from, and the np_random that
// seeds it at each reset); a step runs no Python code per environment and makes no object
// per environment but the names that infos ask for.
#include "gymcore/batch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <exception>
#include <type_traits>
#include <vector>

#include "gymcore/episode.hpp"
#include "gymcore/labels.hpp"
#include "gymcore/outputs.hpp"
#include "gymcore/thread_pool.hpp"

namespace zoolab {

namespace {

// Owned references that init_batch() fills once and nothing here releases. Both step and view hand
// out the same two reward floats, so a single step makes no number object for its reward.
struct Constants {
    PyObject* reward[2];  // -1.0 and 0.0, by outcome + 1
    PyObject* zero;       // 0
    PyObject* urandom;    // os.urandom
};
Constants constants{};
// Both types are made by init_batch() and kept as strong references. checked_world() compares
// against world_type, and wrap_world() allocates from it, so neither may run before init_batch()
// has.
PyTypeObject* world_type = nullptr;
PyTypeObject* batch_type = nullptr;

// World ---------------------------------------------------------------------------------

struct WorldObject {
    // A pointer to a shared_ptr rather than the shared_ptr itself, because Python allocates this
    // struct as raw memory and runs no C++ constructor or destructor on it. wrap_world() creates
    // the pointee and world_dealloc() deletes it.
    PyObject_HEAD
    std::shared_ptr<const World>* world;
};

// An unchecked cast: the caller must know that the object is a World, as the getters do, or go
// through checked_world(). The reference points into the object, so it holds only while that
// object is alive.
const std::shared_ptr<const World>& world_of(PyObject* object) {
    return *reinterpret_cast<WorldObject*>(object)->world;
}

// PyObject_New sets up the object header and leaves the other fields unset, so `world` has to be
// assigned before anything can release the object.
Ref wrap_world(std::shared_ptr<const World> world) {
    auto* object = PyObject_New(WorldObject, world_type);
    if (object == nullptr) throw PythonError{};
    object->world = new std::shared_ptr<const World>(std::move(world));
    return Ref::steal(reinterpret_cast<PyObject*>(object));
}

// The type is read first because self is gone after PyObject_Free. Instances of a heap type own a
// reference to it, hence the closing Py_DECREF. Deleting the shared_ptr gives up one share:
// batches that still play this world keep it alive.
void world_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<WorldObject*>(self);
    delete std::exchange(object->world, nullptr);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* world_monsters(PyObject* self, void*) { return PyBool_FromLong(world_of(self)->monsters); }
PyObject* world_complete(PyObject* self, void*) { return PyBool_FromLong(world_of(self)->complete); }

PyGetSetDef world_getset[] = {
    {"monsters", world_monsters, nullptr, "Whether its animals are made up.", nullptr},
    {"complete", world_complete, nullptr, "Whether it shows every attribute.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot world_slots[] = {
    {Py_tp_doc, const_cast<char*>("What a Batch steps of a zoo environment, read by read_world().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(world_dealloc)},
    {Py_tp_getset, world_getset},
    {0, nullptr},
};

// Python code can't instantiate it, since an instance without its `world` pointer would break
// world_of(). Without the base type flag it can't be subclassed either, which is why an exact type
// test is enough in checked_world().
PyType_Spec world_spec = {
    "zoolab._fast.World", sizeof(WorldObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, world_slots,
};

// Batch ---------------------------------------------------------------------------------

// What a chunk of a step found among its environments (bits), on a cache line of its own:
// each chunk writes it as it ends, and the chunks end on different threads at once.
struct alignas(64) ChunkFound {
    std::uint8_t bits = 0;
};

// What a step writes besides its outputs, kept from one step to the next. Made anew, they
// were zeroed by the calling thread at every step, which drew each of their cache lines away
// from the thread that wrote it last, and then back to it.
struct StepBuffers {
    std::vector<std::uint8_t> stepped, correct, fresh;  // only where infos show them: else empty
    std::vector<ChunkFound> found;                      // one per chunk
};

struct Batch {
    PyObject_HEAD
    State* state;
    Py_ssize_t n;
    PyObject* attributes;  // tuple of str
    PyObject* flagged;     // "_" + each of them
    bool repeat_flag;
    bool flat;
    bool single;  // shapes of one environment, not of a batch
    int infos;
    long long max_steps;  // -1 for none
    bool busy;            // in a call, which code run meanwhile must not re-enter
    bool pending;         // some environment's next step starts a new episode
    bool started;         // every environment has been reset: kept, not read from the slots
                          // at each step, where they are in other threads' caches
    OutputPool* pool;     // what its outputs are made on
    StepBuffers* buffers;
    std::size_t num_threads;
    std::size_t chunk;            // environments per chunk of a step
    ThreadPool* threads;          // made at the first step that shares its work out, or none
    std::uint64_t threads_forks;  // ThreadPool::forks() when they were made: a child's count differs
};

Batch* as_batch(PyObject* self) { return reinterpret_cast<Batch*>(self); }

Layout layout_of(const Batch* batch) {
    return {batch->n,    batch->attributes, batch->flagged, batch->repeat_flag,
            batch->flat, batch->single,     batch->infos,   batch->pool};
}

// Lets other Python threads run for its lifetime, which touches no Python object.
class WithoutGil {
public:
    // With release false nothing is saved and the destructor does nothing, so the caller can use
    // one code path for small and large batches.
    explicit WithoutGil(bool release) : saved_(release ? PyEval_SaveThread() : nullptr) {}
    // Runs on every way out of the scope, so the code after it may use Python objects again.
    ~WithoutGil() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
    }
    // A copy would restore the same thread state twice.
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* saved_;
};

// Batches from this many environments step without the GIL: for fewer, letting it go
// costs more than a forced switch to another thread would.
constexpr std::size_t kReleaseFrom = 256;

// Refuses a call made while another is running on the same Batch (from a finaliser, or
// from another thread while a step runs without the GIL).
class Busy {
public:
    explicit Busy(Batch* batch) : batch_(batch) {
        if (batch->busy) {
            raise_error(PyExc_RuntimeError, "this environment is being stepped or reset already");
        }
        batch->busy = true;
    }
    ~Busy() { batch_->busy = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    // Not owned: the caller of the method holds the batch for as long as the call lasts.
    Batch* batch_;
};

// Whether some environment's next step starts a new episode.
bool any_autoreset(const State& state) {
    for (const Slot& slot : state.slots) {
        if (slot.autoreset) return true;
    }
    return false;
}

// Seeds ------------------------------------------------------------------------------------

// A non-negative int as its little-endian 32-bit words, as numpy's SeedSequence takes it.
std::vector<std::uint32_t> entropy_words(PyObject* seed) {
    if (!PyLong_Check(seed)) {
        raise_error(PyExc_TypeError, "a seed is a non-negative int or None, not %.100s", Py_TYPE(seed)->tp_name);
    }
    if (require_status(PyObject_RichCompareBool(seed, constants.zero, Py_LT)) != 0) {
        raise_error(PyExc_ValueError, "a seed is a non-negative int, not %R", seed);
    }
    const unsigned long long small = PyLong_AsUnsignedLongLong(seed);
    if (!(small == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        if (small <= 0xFFFFFFFFull) return {static_cast<std::uint32_t>(small)};
        return {static_cast<std::uint32_t>(small), static_cast<std::uint32_t>(small >> 32)};
    }
    PyErr_Clear();  // wider than 64 bits: by its bytes
    Ref bits = Ref::steal(PyObject_CallMethod(seed, "bit_length", nullptr));
    const Py_ssize_t count = (PyLong_AsSsize_t(bits.get()) + 31) / 32;
    Ref bytes = Ref::steal(PyObject_CallMethod(seed, "to_bytes", "ns", count * 4, "little"));
    std::vector<std::uint32_t> words(static_cast<std::size_t>(count));
    std::memcpy(words.data(), PyBytes_AS_STRING(bytes.get()), words.size() * 4);  // little-endian hosts
    return words;
}

// 128 bits from the system, as an unseeded np_random takes them.
std::vector<std::uint32_t> system_entropy() {
    // Goes through Python's os.urandom, so the GIL must be held. Zero words are then dropped from
    // the high end, as entropy_words() would not have produced them: {9, 0, 3, 0} becomes {9, 0,
    // 3}, while four zeros leave {0}, since one word is always kept.
    Ref bytes = Ref::steal(PyObject_CallFunction(constants.urandom, "n", static_cast<Py_ssize_t>(16)));
    std::vector<std::uint32_t> words(4);
    std::memcpy(words.data(), PyBytes_AS_STRING(bytes.get()), 16);
    while (words.size() > 1 && words.back() == 0) words.pop_back();  // as the int they make
    return words;
}

// Batch methods --------------------------------------------------------------------------

// Whether every environment has been reset.
bool all_started(const State& state) {
    for (const Slot& slot : state.slots) {
        if (slot.outcome == kNotStarted) return false;
    }
    return true;
}

void check_started(const Batch* batch) {
    if (!batch->started) raise_error(PyExc_RuntimeError, "call reset() before step()");
}

const std::shared_ptr<const World>& checked_world(PyObject* world) {
    if (!Py_IS_TYPE(world, world_type)) {
        raise_error(PyExc_TypeError, "expected a World from read_world(), not %.100s", Py_TYPE(world)->tp_name);
    }
    return world_of(world);
}

// The environments a reset starts anew: those whose byte of `mask` is not 0 (all for None),
// each of the others started already.
std::vector<std::uint8_t> chosen_by(const Batch* batch, PyObject* mask) {
    const auto n = static_cast<std::size_t>(batch->n);
    std::vector<std::uint8_t> chosen(n, 1);
    if (mask == Py_None) return chosen;
    if (!PyBytes_Check(mask) || static_cast<std::size_t>(PyBytes_GET_SIZE(mask)) != n) {
        raise_error(PyExc_ValueError, "mask takes bytes, one per environment");
    }
    std::memcpy(chosen.data(), PyBytes_AS_STRING(mask), n);
    for (std::size_t i = 0; i < n; ++i) {
        if (chosen[i] == 0 && batch->state->slots[i].outcome == kNotStarted) {
            raise_error(PyExc_RuntimeError, "call reset() without reset_mask first");
        }
    }
    return chosen;
}

// The first seed of each chosen environment's animal generator: `seeds` themselves when
// `direct`, else drawn from its np_random, which a seed (or, the first time, the system's
// entropy) makes anew in `seeders`.
std::vector<std::uint32_t> first_seeds(const Batch* batch, PyObject* seeds, bool direct,
                                       const std::vector<std::uint8_t>& chosen, std::vector<Pcg64>& seeders) {
    const auto n = static_cast<std::size_t>(batch->n);
    Ref items;
    if (seeds != Py_None) {
        items = Ref::steal(PySequence_Fast(seeds, "seeds must be a sequence"));
        // A tuple of its own: reading a seed may run code (an int subclass compared), which
        // must not change the sequence read.
        items = Ref::steal(PySequence_Tuple(items.get()));
        if (static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())) != n) {
            raise_error(PyExc_ValueError, "%zd seeds for %zd environments", PyTuple_GET_SIZE(items.get()), batch->n);
        }
    } else if (direct) {
        raise_error(PyExc_ValueError, "direct resets need their seeds");
    }
    std::vector<std::uint32_t> first(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (chosen[i] == 0) continue;
        PyObject* seed = items ? PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)) : Py_None;
        if (direct) {
            const unsigned long value = PyLong_Check(seed) ? PyLong_AsUnsignedLong(seed) : ~0ul;
            if (PyErr_Occurred() || value > 0xFFFFFFFFul) {
                PyErr_Clear();
                raise_error(PyExc_ValueError, "a generator seed is an int in [0, 2**32), not %R", seed);
            }
            first[i] = static_cast<std::uint32_t>(value);
            continue;
        }
        if (seed != Py_None) {
            const std::vector<std::uint32_t> words = entropy_words(seed);
            seeders[i] = Pcg64::from_entropy(words.data(), words.size());
        } else if (!batch->state->slots[i].seeded) {
            const std::vector<std::uint32_t> words = system_entropy();
            seeders[i] = Pcg64::from_entropy(words.data(), words.size());
        }
        first[i] = seeders[i].integers_2_32();
    }
    return first;
}

// Each environment's np_random as it stands.
std::vector<Pcg64> current_seeders(const State& state) {
    std::vector<Pcg64> seeders(state.streams.size());
    for (std::size_t i = 0; i < seeders.size(); ++i) seeders[i] = state.streams[i].seeds;
    return seeders;
}

// A new episode of `world` for each chosen environment, its animal generator seeded with
// its `first` seed; with `seeders`, its np_random is that of `seeders` from now on. Returns
// the worlds that the chosen environments played, for the caller to release.
std::vector<std::shared_ptr<const World>> start_chosen(Batch* batch, const std::shared_ptr<const World>& world,
                                                       const std::vector<std::uint8_t>& chosen,
                                                       const std::vector<std::uint32_t>& first,
                                                       const std::vector<Pcg64>* seeders) {
    State& state = *batch->state;
    std::vector<std::shared_ptr<const World>> old(state.worlds);
    old.resize(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (chosen[i] == 0) continue;
        if (seeders != nullptr) state.streams[i].seeds = (*seeders)[i];
        state.slots[i].seeded = state.slots[i].seeded || seeders != nullptr;
        start(state.slots[i], state.streams[i], *world, first[i]);
        old[i] = world;
    }
    // Each environment takes the world before its old one goes: a world's release may run code.
    state.worlds.swap(old);
    batch->pending = any_autoreset(state);
    batch->started = all_started(state);
    return old;
}

// What a reset returns: (observations, infos), the infos of no step.
Ref reset_outputs(const Batch* batch) {
    Ref obs = observations(layout_of(batch), *batch->state);
    Ref infos;
    if (batch->single) {
        infos = single_info(layout_of(batch), *batch->state, nullptr);
    } else {
        const std::vector<std::uint8_t> none(static_cast<std::size_t>(batch->n), 0);
        infos = batch_infos(layout_of(batch), *batch->state, none, none, none, false);
    }
    return Ref::steal(PyTuple_Pack(2, obs.get(), infos.get()));
}

// reset(world, seeds=None, direct=False, mask=None): every environment starts a new episode of
// `world`, or with `mask` (bytes, one per environment) those whose byte is not 0, the others
// going on untouched. seeds: one per environment, each an int that seeds its np_random anew, or
// None to go on with it (a new one from the system's entropy the first time); with `direct`,
// the seeds of the animal generators themselves. Returns (observations, infos).
PyObject* batch_reset(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> Ref {
        static const char* keywords[] = {"world", "seeds", "direct", "mask", nullptr};
        PyObject* world_arg;
        PyObject* seeds = Py_None;
        int direct = 0;
        PyObject* mask_arg = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OpO:reset", const_cast<char**>(keywords), &world_arg, &seeds,
                                         &direct, &mask_arg)) {
            throw PythonError{};
        }
        Batch* batch = as_batch(self);
        Busy busy(batch);
        const std::shared_ptr<const World>& world = checked_world(world_arg);
        const std::vector<std::uint8_t> chosen = chosen_by(batch, mask_arg);
        // Every seed is read before any environment changes, so a bad one changes nothing.
        std::vector<Pcg64> seeders = current_seeders(*batch->state);
        const std::vector<std::uint32_t> first = first_seeds(batch, seeds, direct != 0, chosen, seeders);
        std::vector<std::shared_ptr<const World>> old =
            start_chosen(batch, world, chosen, first, direct != 0 ? nullptr : &seeders);
        Ref outputs = reset_outputs(batch);
        old.clear();
        return outputs;
    });
}

// What a chunk of a step found among its environments, as bits.
constexpr std::uint8_t kSomeStepped = 1;
constexpr std::uint8_t kSomeCut = 2;

// Environments per chunk of a step that threads share where they take every core: few enough
// that the others take over the share of a thread that another process's takes the core of.
constexpr std::size_t kChunk = 128;

// The environments per chunk of a batch's steps, a multiple of 64 (in outputs that start on a
// cache line, no line is written by two threads): all of them for one thread. Threads fewer
// than the cores each find a free one and are seldom held up, so each takes one chunk, its
// share (on 8 of 15 cores at 4096 environments, a step a tenth to a fifth faster than in
// chunks of 128, which each ran a third slower there per environment); on every core of a
// busy machine chunks of 128 are faster. Never fewer than kChunk, nor so few that there
// would be more chunks than a job can have.
std::size_t chunk_size(std::size_t n, std::size_t num_threads) {
    if (num_threads <= 1) return n;
    const std::size_t share = (n + num_threads - 1) / num_threads;
    const std::size_t wanted = num_threads < ThreadPool::cores() ? std::max(share, kChunk) : kChunk;
    const std::size_t most = ThreadPool::kMostChunks;
    return (std::max(wanted, (n + most - 1) / most) + 63) / 64 * 64;
}

// A step of a batch's environments in contiguous chunks, which threads take in turn: each
// environment draws from its own streams alone, so any split gives the same results.
struct StepJob {
    State* state;
    // The actions, checked to be 0 or 1 before the step and read by the chunks themselves:
    // a copy made first took the calling thread a tenth of the step on 8 threads. Another
    // thread that writes the caller's array meanwhile has its values read as their low bit.
    const npy_int64* label;
    const std::shared_ptr<const World>* next;  // the world of new episodes, or none
    std::shared_ptr<const World>* replaced;    // with `next`: one place per environment
    double* reward;
    npy_bool* ended;  // never set: zoo's episodes end only by truncation
    npy_bool* cut;
    std::uint8_t* stepped;  // these three none where the infos do not show them
    std::uint8_t* correct;
    std::uint8_t* fresh;
    ChunkFound* found;  // one per chunk: kSomeStepped, kSomeCut
    const ObservationRows* obs;
    long long max_steps;
    std::size_t n;
    std::size_t chunk;  // environments per chunk
};

// An environment's generator is 2.5 KiB apart from the next, too far for the hardware to
// guess where a batch outgrows the caches. Fetched some environments ahead: the line of each
// one's position, then that of the word it points to.
constexpr std::size_t kAhead = 4;

inline void prefetch_draw(const Streams* streams, std::size_t i, std::size_t end) {
    if (i + 2 * kAhead < end) __builtin_prefetch(&streams[i + 2 * kAhead].animals.pos, 1);
    if (i + kAhead < end) {
        const Mt19937& random = streams[i + kAhead].animals;
        __builtin_prefetch(&random.key[random.pos < Mt19937::kWords ? random.pos : 0], 1);
    }
}

// The first environments of a chunk, which no earlier one of it fetched ahead: without
// them every chunk would start on a few misses in a row.
inline void prefetch_first(const Streams* streams, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < std::min(end, begin + 2 * kAhead); ++i) {
        __builtin_prefetch(&streams[i].animals.pos, 1);
    }
    for (std::size_t i = begin; i < std::min(end, begin + kAhead); ++i) {
        const Mt19937& random = streams[i].animals;
        __builtin_prefetch(&random.key[random.pos < Mt19937::kWords ? random.pos : 0], 1);
    }
}

void step_chunk(void* raw, std::size_t chunk) noexcept {
    const StepJob& job = *static_cast<const StepJob*>(raw);
    State& state = *job.state;
    const std::size_t begin = chunk * job.chunk;
    const std::size_t end = std::min(job.n, begin + job.chunk);
    // In locals: a byte written through a pointer may alias the job or the state's vectors,
    // which would be read again after every store.
    Slot* const slots = state.slots.data();
    Streams* const streams_of = state.streams.data();
    std::shared_ptr<const World>* const worlds = state.worlds.data();
    const npy_int64* const label = job.label;
    double* const reward = job.reward;
    npy_bool* const cut = job.cut;
    std::uint8_t* const stepped = job.stepped;
    std::uint8_t* const correct = job.correct;
    std::uint8_t* const fresh = job.fresh;
    const long long max_steps = job.max_steps;
    std::uint8_t found = 0;
    prefetch_first(streams_of, begin, end);
    for (std::size_t i = begin; i < end; ++i) {
        prefetch_draw(streams_of, i, end);
        Slot& slot = slots[i];
        Streams& streams = streams_of[i];
        if (slot.autoreset) {
            if (job.next != nullptr && *job.next != worlds[i]) {
                job.replaced[i] = std::move(worlds[i]);  // released with the GIL held
                worlds[i] = *job.next;
            }
            start(slot, streams, *worlds[i], streams.seeds.integers_2_32());
            reward[i] = 0.0;
            cut[i] = 0;
            if (stepped != nullptr) stepped[i] = correct[i] = fresh[i] = 0;
            continue;
        }
        const Answer answered = answer(*worlds[i], streams, slot, static_cast<int>(label[i] & 1));
        reward[i] = answered.correct ? 0.0 : -1.0;
        if (stepped != nullptr) {
            stepped[i] = 1;
            correct[i] = answered.correct;
            fresh[i] = answered.fresh;
        }
        slot.autoreset = max_steps >= 0 && slot.steps >= max_steps;
        cut[i] = slot.autoreset;
        found |= kSomeStepped | (slot.autoreset ? kSomeCut : 0);
    }
    job.found[chunk].bits = found;
    std::memset(job.ended + begin, 0, end - begin);
    job.obs->fill(state, begin, end);
}

// The batch's threads, made at the first step that needs them. A forked child has a copy of
// the pool but not its threads: it leaves that copy (which cannot be joined) and makes its own.
ThreadPool* threads_of(Batch* batch) {
    const std::uint64_t forks = ThreadPool::forks();
    if (batch->threads != nullptr && batch->threads_forks != forks) batch->threads = nullptr;
    if (batch->threads == nullptr) {
        batch->threads = new ThreadPool(batch->num_threads);
        batch->threads_forks = forks;
    }
    return batch->threads;
}

// step(actions, world=None): one answer of each environment, (observations, rewards,
// terminated, truncated, infos). An environment whose episode the previous step truncated
// starts a new one instead (of `world` if given, else of its own world), with reward 0.
PyObject* batch_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> Ref {
        if (kwnames != nullptr || nargs < 1 || nargs > 2) {
            raise_error(PyExc_TypeError, "step(actions, world=None) takes 1 or 2 positional arguments");
        }
        Batch* batch = as_batch(self);
        Busy busy(batch);
        if (batch->single) {
            const int label = label_bit(args[0]);
            check_started(batch);
            State& state = *batch->state;
            const Answer answered = answer(*state.worlds[0], state.streams[0], state.slots[0], label);
            Ref obs = observations(layout_of(batch), *batch->state);
            Ref info = single_info(layout_of(batch), *batch->state, &answered);
            return Ref::steal(
                PyTuple_Pack(5, obs.get(), constants.reward[answered.correct ? 1 : 0], Py_False, Py_False, info.get()));
        }
        check_started(batch);
        State& state = *batch->state;
        const auto n = static_cast<std::size_t>(batch->n);
        std::shared_ptr<const World> next;
        if (nargs == 2 && args[1] != Py_None) next = checked_world(args[1]);
        StepBuffers& buffers = *batch->buffers;
        const Ref labels = batch_labels(args[0], batch->n);
        npy_intp count = batch->n;
        Ref rewards = output_array(batch->pool, 1, &count, NPY_FLOAT64);
        Ref terminated = output_array(batch->pool, 1, &count, NPY_BOOL);  // zeroed by the chunks
        Ref truncated = output_array(batch->pool, 1, &count, NPY_BOOL);
        auto* reward = data_of<double>(rewards);
        auto* cut = data_of<npy_bool>(truncated);
        // A place per environment, so that the threads allocate nothing; emptied with the GIL held
        std::vector<std::shared_ptr<const World>> replaced(next ? n : 0);
        const ObservationRows obs = observation_rows(layout_of(batch));
        const std::size_t chunks = buffers.found.size();
        ThreadPool* threads = chunks > 1 ? threads_of(batch) : nullptr;
        const bool shows = !buffers.stepped.empty();
        StepJob job{&state,
                    data_of<npy_int64>(labels),
                    next ? &next : nullptr,
                    replaced.data(),
                    reward,
                    data_of<npy_bool>(terminated),
                    cut,
                    shows ? buffers.stepped.data() : nullptr,
                    shows ? buffers.correct.data() : nullptr,
                    shows ? buffers.fresh.data() : nullptr,
                    buffers.found.data(),
                    &obs,
                    batch->max_steps,
                    n,
                    batch->chunk};
        {
            // Other Python threads run meanwhile rather than wait for a forced switch; the loop
            // touches no Python object, and any call on this Batch is refused while it is busy.
            WithoutGil released(n >= kReleaseFrom);
            if (threads != nullptr) {
                threads->run(step_chunk, &job, chunks);
            } else {
                step_chunk(&job, 0);
            }
        }
        std::uint8_t found = 0;
        for (const ChunkFound& f : buffers.found) found |= f.bits;
        const bool any_stepped = (found & kSomeStepped) != 0;
        batch->pending = (found & kSomeCut) != 0;
        Ref infos =
            batch_infos(layout_of(batch), *batch->state, buffers.stepped, buffers.correct, buffers.fresh, any_stepped);
        replaced.clear();
        return Ref::steal(
            PyTuple_Pack(5, obs.object.get(), rewards.get(), terminated.get(), truncated.get(), infos.get()));
    });
}

std::size_t index_of(Batch* batch, PyObject* arg) {
    const Py_ssize_t i = PyLong_AsSsize_t(arg);
    if (i == -1 && PyErr_Occurred()) throw PythonError{};
    if (i < 0 || i >= batch->n) {
        raise_error(PyExc_IndexError, "environment %zd of %zd", i, batch->n);
    }
    return static_cast<std::size_t>(i);
}

// view(i): (attribute dict shown or None, name or None, last reward or None, repeated).
PyObject* batch_view(PyObject* self, PyObject* arg) noexcept {
    return guarded([&]() -> Ref {
        Batch* batch = as_batch(self);
        Busy busy(batch);
        const std::size_t i = index_of(batch, arg);
        const Slot& slot = batch->state->slots[i];
        // An environment that has not started has no world, so this has to return before worlds[i]
        // is dereferenced.
        if (slot.outcome == kNotStarted) {
            return Ref::steal(Py_BuildValue("(OOOO)", Py_None, Py_None, Py_None, Py_False));
        }
        const World& world = *batch->state->worlds[i];
        Ref shown = attribute_dict(batch->attributes, world, slot);
        Ref name = name_of(world, slot);
        // kStarted means that no answer has been given yet in this episode, hence None. What
        // remains is kWrong, which maps to -1.0, and kRight, which maps to 0.0.
        PyObject* reward = slot.outcome == kStarted ? Py_None : constants.reward[slot.outcome + 1];
        return Ref::steal(Py_BuildValue("(OOOO)", shown.get(), name.get(), reward, slot.repeated ? Py_True : Py_False));
    });
}

// generator_state(i): the state of environment i's animal generator, for RandomState.set_state.
PyObject* batch_generator_state(PyObject* self, PyObject* arg) noexcept {
    return guarded([&]() -> Ref {
        Batch* batch = as_batch(self);
        Busy busy(batch);
        // A reference into the batch, not a copy, so the key is copied out below and later draws
        // do not change what the caller holds.
        const Mt19937& random = batch->state->streams[index_of(batch, arg)].animals;
        npy_intp count = 624;
        Ref key = empty_array(1, &count, NPY_UINT32);
        std::memcpy(data_of<std::uint32_t>(key), random.key, sizeof random.key);
        // The layout of numpy's legacy state tuple: name, key, position, has_gauss and
        // cached_gaussian. The last two are constant, saying that no Gaussian value is cached.
        return Ref::steal(Py_BuildValue("(sOiid)", "MT19937", key.get(), random.pos, 0, 0.0));
    });
}

// A 128-bit number as an int, and back.
Ref int_of(Uint128 value) {
    // Built from two 64-bit halves as (high << 64) | low: 2**64 + 5 has high 1 and low 5. The
    // result is a new int that the caller owns.
    Ref high = Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value >> 64)));
    Ref low = Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
    Ref shift = Ref::steal(PyLong_FromLong(64));
    Ref shifted = Ref::steal(PyNumber_Lshift(high.get(), shift.get()));
    return Ref::steal(PyNumber_Or(shifted.get(), low.get()));
}

Uint128 uint128_of(PyObject* value) {
    if (!PyLong_Check(value) || require_status(PyObject_RichCompareBool(value, constants.zero, Py_LT)) != 0) {
        raise_error(PyExc_ValueError, "a generator state holds non-negative ints");
    }
    const unsigned long long low = PyLong_AsUnsignedLongLongMask(value);
    if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    Ref shift = Ref::steal(PyLong_FromLong(64));
    Ref high_int = Ref::steal(PyNumber_Rshift(value, shift.get()));
    const unsigned long long high = PyLong_AsUnsignedLongLong(high_int.get());
    if (high == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return (static_cast<Uint128>(high) << 64) | low;
}

// seeder_states(): each environment's np_random as (state, inc, has_uint32, uinteger) of
// its PCG64, or None where it has none yet.
PyObject* batch_seeder_states(PyObject* self, PyObject*) noexcept {
    return guarded([&]() -> Ref {
        Batch* batch = as_batch(self);
        Busy busy(batch);
        const State& state = *batch->state;
        Ref out = Ref::steal(PyList_New(batch->n));
        for (Py_ssize_t i = 0; i < batch->n; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // None marks an environment without an np_random, and set_seeder_states() turns it
            // back into `seeded` being false.
            Ref item = Ref::borrow(Py_None);
            if (state.slots[k].seeded) {
                const Pcg64& seeds = state.streams[k].seeds;
                // The N codes hand the references over to the tuple, hence release(). With O codes
                // both ints would leak.
                item = Ref::steal(Py_BuildValue("(NNik)", int_of(seeds.state).release(), int_of(seeds.inc).release(),
                                                seeds.has_uint32, static_cast<unsigned long>(seeds.uinteger)));
            }
            // Takes over the reference and fills a slot that PyList_New left empty, so nothing has
            // to be released first.
            PyList_SET_ITEM(out.get(), i, item.release());
        }
        return out;
    });
}

// set_seeder_states(states): what seeder_states() gives, put in place; None for an
// environment whose next unseeded reset makes a new np_random.
PyObject* batch_set_seeder_states(PyObject* self, PyObject* arg) noexcept {
    return guarded([&]() -> Ref {
        Batch* batch = as_batch(self);
        Busy busy(batch);
        Ref items = Ref::steal(PySequence_Tuple(arg));
        if (PyTuple_GET_SIZE(items.get()) != batch->n) {
            raise_error(PyExc_ValueError, "%zd generator states for %zd environments", PyTuple_GET_SIZE(items.get()),
                        batch->n);
        }
        const auto n = static_cast<std::size_t>(batch->n);
        std::vector<Pcg64> seeders(n);
        std::vector<bool> seeded(n);
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i));
            if (item == Py_None) continue;
            PyObject *state, *inc;
            int has_uint32;
            unsigned long uinteger;
            if (!PyArg_ParseTuple(item, "OOpk:set_seeder_states", &state, &inc, &has_uint32, &uinteger)) {
                throw PythonError{};
            }
            seeders[i].state = uint128_of(state);
            seeders[i].inc = uint128_of(inc);
            seeders[i].has_uint32 = has_uint32;
            seeders[i].uinteger = static_cast<std::uint32_t>(uinteger);
            seeded[i] = true;
        }
        State& own = *batch->state;
        for (std::size_t i = 0; i < n; ++i) {
            own.streams[i].seeds = seeders[i];
            own.slots[i].seeded = seeded[i];
        }
        return Ref::borrow(Py_None);
    });
}

// Gives a new reference in both cases, so the caller must take it over, as batch_reduce() does
// with Ref::steal and the getter by returning it.
PyObject* max_steps_object(const Batch* batch) {
    return batch->max_steps < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(batch->max_steps);
}

// Copies the elements' memory as it lies, padding included, so T must be trivially copyable and
// the bytes fit only a build with the same layout. A pointer or an owning member added to Slot or
// Streams would break pickling.
template <typename T>
Ref bytes_of(const std::vector<T>& values) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

template <typename T>
void read_bytes(PyObject* bytes, std::vector<T>& out) {
    if (!PyBytes_Check(bytes) || static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)) != out.size() * sizeof(T)) {
        raise_error(PyExc_ValueError, "Batch.__setstate__: not a state that this build's Batch gave");
    }
    std::memcpy(static_cast<void*>(out.data()), PyBytes_AS_STRING(bytes), out.size() * sizeof(T));
}

// __reduce__(): how to make this Batch again, and its state: the worlds of its episodes,
// which environment plays which, and the native state as bytes.
PyObject* batch_reduce(PyObject* self, PyObject*) noexcept {
    return guarded([&]() -> Ref {
        Batch* batch = as_batch(self);
        Busy busy(batch);
        const State& state = *batch->state;
        Ref worlds = Ref::steal(PyList_New(0));
        std::vector<std::int32_t> which(state.worlds.size(), -1);
        std::vector<const World*> seen;
        for (std::size_t i = 0; i < state.worlds.size(); ++i) {
            const World* world = state.worlds[i].get();
            if (world == nullptr) continue;
            std::size_t k = 0;
            while (k < seen.size() && seen[k] != world) ++k;
            if (k == seen.size()) {
                seen.push_back(world);
                require_status(PyList_Append(worlds.get(), world_state(*world).get()));
            }
            which[i] = static_cast<std::int32_t>(k);
        }
        Ref max_steps = Ref::steal(max_steps_object(batch));
        return Ref::steal(Py_BuildValue(
            "O(nOOiOOOn)(NNNN)", Py_TYPE(self), batch->n, batch->attributes, batch->repeat_flag ? Py_True : Py_False,
            batch->infos, batch->flat ? Py_True : Py_False, max_steps.get(), batch->single ? Py_True : Py_False,
            static_cast<Py_ssize_t>(batch->num_threads), worlds.release(), bytes_of(which).release(),
            bytes_of(state.slots).release(), bytes_of(state.streams).release()));
    });
}

// __setstate__(state): what __reduce__ gave, on a Batch made anew.
PyObject* batch_setstate(PyObject* self, PyObject* arg) noexcept {
    return guarded([&]() -> Ref {
        Batch* batch = as_batch(self);
        Busy busy(batch);
        PyObject *worlds, *which_bytes, *slot_bytes, *stream_bytes;
        if (!PyArg_ParseTuple(arg, "O!OOO:__setstate__", &PyList_Type, &worlds, &which_bytes, &slot_bytes,
                              &stream_bytes)) {
            throw PythonError{};
        }
        const auto n = static_cast<std::size_t>(batch->n);
        std::vector<std::shared_ptr<const World>> read;
        Ref items = Ref::steal(PySequence_Tuple(worlds));
        read.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.get()); ++k) {
            read.push_back(world_from_state(PyTuple_GET_ITEM(items.get(), k)));
        }
        State fresh;
        std::vector<std::int32_t> which(n);
        fresh.slots.resize(n);
        fresh.streams.resize(n);
        read_bytes(which_bytes, which);
        read_bytes(slot_bytes, fresh.slots);
        read_bytes(stream_bytes, fresh.streams);
        fresh.worlds.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t k = which[i];
            const Slot& slot = fresh.slots[i];
            const bool started = slot.outcome != kNotStarted;
            const World* world = k >= 0 && k < static_cast<std::int32_t>(read.size())
                                     ? read[static_cast<std::size_t>(k)].get()
                                     : nullptr;
            const bool sound = (k == -1 || world != nullptr) && started == (world != nullptr) &&
                               (slot.outcome == kNotStarted || slot.outcome == kStarted || slot.outcome == kRight ||
                                slot.outcome == kWrong) &&
                               fresh.streams[i].animals.pos >= 0 && fresh.streams[i].animals.pos <= Mt19937::kWords &&
                               (world == nullptr || world->monsters || slot.animal < world->rows.size()) &&
                               (slot.shown & ~kEveryAttribute) == 0 && (slot.x & ~slot.shown) == 0;
            if (!sound) {
                raise_error(PyExc_ValueError, "Batch.__setstate__: not a state that a Batch gave");
            }
            if (world != nullptr) fresh.worlds[i] = read[static_cast<std::size_t>(k)];
        }
        std::swap(*batch->state, fresh);  // the old state goes last, when this one is whole
        batch->pending = any_autoreset(*batch->state);
        batch->started = all_started(*batch->state);
        return Ref::borrow(Py_None);
    });
}

PyObject* batch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&]() -> Ref {
        static const char* keywords[] = {"num_envs",          "attributes", "repeat_flag", "infos", "flat",
                                         "max_episode_steps", "single",     "num_threads", nullptr};
        Py_ssize_t n;
        PyObject* attributes;
        int repeat_flag = 0, infos = kEveryInfo, flat = 0, single = 0;
        PyObject* max_steps = Py_None;
        Py_ssize_t num_threads = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "nO!|pipOpn:Batch", const_cast<char**>(keywords), &n,
                                         &PyTuple_Type, &attributes, &repeat_flag, &infos, &flat, &max_steps, &single,
                                         &num_threads)) {
            throw PythonError{};
        }
        if (num_threads < 1) {
            raise_error(PyExc_ValueError, "Batch: num_threads must be at least 1, not %zd", num_threads);
        }
        if (n < 1 || (single && n != 1)) {
            raise_error(PyExc_ValueError, "Batch: num_envs must be at least 1 (1 when single), not %zd", n);
        }
        if (infos < 0 || infos > kEveryInfo) {
            raise_error(PyExc_ValueError, "Batch: infos must be a set of bits within %d, not %d", kEveryInfo, infos);
        }
        if (PyTuple_GET_SIZE(attributes) != kAttributeCount) {
            raise_error(PyExc_ValueError, "Batch: attributes must be %d names", kAttributeCount);
        }
        long long limit = -1;
        if (max_steps != Py_None) {
            limit = PyLong_AsLongLong(max_steps);
            if (limit == -1 && PyErr_Occurred()) throw PythonError{};
            if (limit < 1) {
                raise_error(PyExc_ValueError, "Batch: max_episode_steps must be at least 1, or None");
            }
        }
        Ref flagged = Ref::steal(PyTuple_New(kAttributeCount));
        for (Py_ssize_t j = 0; j < kAttributeCount; ++j) {
            PyObject* name = PyTuple_GET_ITEM(attributes, j);
            if (!PyUnicode_Check(name)) {
                raise_error(PyExc_TypeError, "Batch: attributes must be a tuple of str");
            }
            PyTuple_SET_ITEM(flagged.get(), j, require(PyUnicode_FromFormat("_%U", name)));
        }
        auto state = std::make_unique<State>();
        auto pool = std::make_unique<OutputPool>();
        auto buffers = std::make_unique<StepBuffers>();
        const auto count = static_cast<std::size_t>(n);
        const std::size_t chunk = chunk_size(count, static_cast<std::size_t>(num_threads));
        try {
            state->slots.resize(count);
            state->streams.resize(count);
            state->worlds.resize(count);
            if (infos & (kCorrect | kNewAnimal)) {
                buffers->stepped.resize(count);
                buffers->correct.resize(count);
                buffers->fresh.resize(count);
            }
            buffers->found.resize((count + chunk - 1) / chunk);
        } catch (const std::exception&) {  // bad_alloc, or length_error: more than a vector counts
            raise_error(PyExc_MemoryError, "Batch: no memory for num_envs=%zd environments", n);
        }
        Ref made = Ref::steal(type->tp_alloc(type, 0));
        Batch* batch = as_batch(made.get());
        batch->state = state.release();
        batch->pool = pool.release();
        batch->buffers = buffers.release();
        batch->chunk = chunk;
        batch->n = n;
        batch->attributes = Py_NewRef(attributes);
        batch->flagged = flagged.release();
        batch->repeat_flag = repeat_flag != 0;
        batch->flat = flat != 0;
        batch->single = single != 0;
        batch->infos = infos;
        batch->max_steps = limit;
        batch->busy = false;
        batch->pending = false;
        batch->started = false;
        batch->num_threads = static_cast<std::size_t>(num_threads);
        batch->threads = nullptr;
        batch->threads_forks = 0;
        return made;
    });
}

// It holds no object that could hold it (tuples of str, and Worlds that hold only str), so
// it takes no part in garbage collection.
void batch_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Batch* batch = as_batch(self);
    delete std::exchange(batch->state, nullptr);  // releases str objects only
    delete std::exchange(batch->pool, nullptr);   // and numpy arrays of bytes
    delete std::exchange(batch->buffers, nullptr);
    ThreadPool* threads = std::exchange(batch->threads, nullptr);
    if (threads != nullptr && batch->threads_forks == ThreadPool::forks()) delete threads;  // idle: they stop at once
    Py_CLEAR(batch->attributes);
    Py_CLEAR(batch->flagged);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_num_envs(PyObject* self, void*) { return PyLong_FromSsize_t(as_batch(self)->n); }
PyObject* get_attributes(PyObject* self, void*) { return Py_NewRef(as_batch(self)->attributes); }
PyObject* get_repeat_flag(PyObject* self, void*) { return PyBool_FromLong(as_batch(self)->repeat_flag); }
PyObject* get_flat(PyObject* self, void*) { return PyBool_FromLong(as_batch(self)->flat); }
PyObject* get_single(PyObject* self, void*) { return PyBool_FromLong(as_batch(self)->single); }
PyObject* get_infos(PyObject* self, void*) { return PyLong_FromLong(as_batch(self)->infos); }
PyObject* get_max_steps(PyObject* self, void*) { return max_steps_object(as_batch(self)); }
PyObject* get_num_threads(PyObject* self, void*) { return PyLong_FromSize_t(as_batch(self)->num_threads); }
PyObject* get_pending(PyObject* self, void*) {
    return guarded([&]() -> Ref {
        Batch* batch = as_batch(self);
        Busy busy(batch);
        return Ref::borrow(batch->pending ? Py_True : Py_False);
    });
}

PyMethodDef batch_methods[] = {
    {"__reduce__", batch_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nHow pickle and copy make it again."},
    {"__setstate__", batch_setstate, METH_O, "__setstate__($self, state, /)\n--\n\nIts state, put back."},
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_reset)), METH_VARARGS | METH_KEYWORDS,
     "reset($self, /, world, seeds=None, direct=False, mask=None)\n--\n\n"
     "A new episode of `world` for every environment (or those `mask` picks): (observations, infos)."},
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_step)), METH_FASTCALL | METH_KEYWORDS,
     "step($self, actions, world=None, /)\n--\n\n"
     "One answer of each environment: (observations, rewards, terminated, truncated, infos)."},
    {"seeder_states", batch_seeder_states, METH_NOARGS,
     "seeder_states($self, /)\n--\n\nEach environment's np_random as its PCG64's (state, inc, has_uint32, uinteger), "
     "or None."},
    {"set_seeder_states", batch_set_seeder_states, METH_O,
     "set_seeder_states($self, states, /)\n--\n\nWhat seeder_states() gives, put in place."},
    {"view", batch_view, METH_O,
     "view($self, i, /)\n--\n\nEnvironment i's (attribute dict, name, last reward, repeated); Nones before reset."},
    {"generator_state", batch_generator_state, METH_O,
     "generator_state($self, i, /)\n--\n\nEnvironment i's animal generator, as RandomState.get_state() gives it."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef batch_getset[] = {
    {"num_envs", get_num_envs, nullptr, "How many environments it steps.", nullptr},
    {"attributes", get_attributes, nullptr, "The attribute names, in the order of the rows.", nullptr},
    {"repeat_flag", get_repeat_flag, nullptr, "Whether observations carry the repeat flag.", nullptr},
    {"flat", get_flat, nullptr, "Whether an observation is one int8 row (mask, [repeat,] x).", nullptr},
    {"single", get_single, nullptr, "Whether it returns the shapes of one environment.", nullptr},
    {"infos", get_infos, nullptr, "The keys that infos hold, as bits: name 1, attributes 2, correct 4, new_animal 8.",
     nullptr},
    {"max_episode_steps", get_max_steps, nullptr, "The steps after which an episode is truncated, or None.", nullptr},
    {"pending", get_pending, nullptr, "Whether the next step starts a new episode somewhere.", nullptr},
    {"num_threads", get_num_threads, nullptr, "The threads a step shares its environments out to, at most.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Batch(num_envs, attributes, repeat_flag=False, infos=15, flat=False, max_episode_steps=None, "
                       "single=False, num_threads=1)\n--\n\nEnvironments of the built-in zoo worlds, stepped "
                       "together natively.")},
    {Py_tp_new, reinterpret_cast<void*>(batch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_methods, batch_methods},
    {Py_tp_getset, batch_getset},
    {0, nullptr},
};

// Has no base type flag, so Python classes can't derive from it, and no garbage collection flag,
// in keeping with batch_dealloc(), which does no untracking.
PyType_Spec batch_spec = {
    "zoolab._fast.Batch", sizeof(Batch), 0, Py_TPFLAGS_DEFAULT, batch_slots,
};

// Returns a new reference that the caller owns, or throws if the string can't be made.
PyObject* intern(const char* text) { return require(PyUnicode_InternFromString(text)); }

}  // namespace

// Must finish before any World or Batch is made or read_world_function() is called, as they use
// the constants and types set here. A failure throws, so the caller has to turn it into a Python
// error.
void init_batch(PyObject* module) {
    init_world();
    init_outputs();
    constants.reward[0] = require(PyFloat_FromDouble(-1.0));
    constants.reward[1] = require(PyFloat_FromDouble(0.0));
    constants.zero = require(PyLong_FromLong(0));
    {
        Ref os = Ref::steal(PyImport_ImportModule("os"));
        // Looked up once and kept by release(), so a later replacement of os.urandom in Python has
        // no effect on system_entropy().
        constants.urandom = zoo::getattr(os.get(), intern("urandom")).release();
    }
    world_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&world_spec)));
    batch_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&batch_spec)));
    // PyModule_AddObjectRef takes a reference of its own, so world_type and batch_type stay valid
    // even if the names are deleted from the module.
    require_status(PyModule_AddObjectRef(module, "World", reinterpret_cast<PyObject*>(world_type)));
    require_status(PyModule_AddObjectRef(module, "Batch", reinterpret_cast<PyObject*>(batch_type)));
}

PyObject* read_world_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> Ref {
        if (nargs != 3 || !PyTuple_Check(args[2])) {
            raise_error(PyExc_TypeError, "read_world(world, monsters, attributes: tuple) takes 3 arguments");
        }
        const bool monsters = zoo::truth(args[1]);
        auto world = read_world(args[0], monsters, args[2]);
        if (!world) return Ref::borrow(Py_None);
        return wrap_world(std::move(world));
    });
}

std::shared_ptr<const World> world_of_object(PyObject* object) { return checked_world(object); }

}  // namespace zoolab
