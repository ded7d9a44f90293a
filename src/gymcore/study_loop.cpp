// The native run loop: zoo's episode (episode.hpp) answered by a native learner, step by
// step as zoolab.study.run_agent plays it, and the Python face that runs many at once.
#include "gymcore/study_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "gymcore/batch.hpp"
#include "gymcore/episode.hpp"

namespace zoolab {

namespace {

// Share of the held-out animals labelled right, as numpy's mean of the matches gives it.
double accuracy_of(const Learner& learner, const HeldOutSet& heldout) {
    // Acting goes through a clone, so whatever act() changes in a learner stays in the copy and
    // the measured run continues as if no measurement had happened.
    std::unique_ptr<Learner> probe = learner.clone();
    std::size_t right = 0;
    for (std::size_t i = 0; i < heldout.animals.size(); ++i) {
        right += probe->act(heldout.animals[i]) == heldout.labels[i];
    }
    // The set must not be empty, which read_heldout makes sure of for plans read from Python.
    // Three right of four gives 0.75.
    return static_cast<double>(right) / static_cast<double>(heldout.animals.size());
}

using Clock = std::chrono::steady_clock;

// What a run keeps of step t (from 0): always its tally, its answer only with keep_steps.
inline void record(RunRecord& out, const RunPlan& plan, std::size_t t, int a, bool right, std::size_t tail_from,
                   const std::vector<std::int64_t>& curve, std::size_t& point) {
    // Steps are counted from 1 here, which leaves 0 in last_mistake to mean a run without a
    // mistake; record_object turns that 0 into None.
    if (!right) {
        ++out.mistakes;
        out.last_mistake = static_cast<std::int64_t>(t + 1);
    }
    // The tally already includes this step. One comparison per step is enough because the curve
    // strictly ascends: with curve steps 2 and 5 and mistakes at steps 1 and 4, the points become
    // 1 and 2.
    if (point < curve.size() && curve[point] == static_cast<std::int64_t>(t + 1)) out.curve[point++] = out.mistakes;
    if (t >= tail_from) out.tail[t - tail_from] = right ? 0 : -1;
    if (plan.keep_steps) {
        out.actions[t] = static_cast<std::int8_t>(a);
        out.rewards[t] = right ? 0 : -1;
    }
}

}  // namespace

// Plays one plan from start to end on state of its own, apart from the world, table, curve and
// held-out set that the plan refers to. It makes no direct Python call, since play_all runs it
// with the GIL released.
RunRecord play(const RunPlan& plan) {
    RunRecord out;
    const World& world = *plan.world;
    std::unique_ptr<Learner> learner = make_learner(plan.learner, plan.table);
    const auto steps = static_cast<std::size_t>(plan.steps);
    if (plan.keep_steps) {
        out.actions.resize(steps);
        out.rewards.resize(steps);
        out.animals.resize(steps);
    }
    // The min keeps the unsigned subtraction from wrapping when the tail is longer than the run:
    // 10 steps with a tail of 3 start it at step 7, with a tail of 25 at step 0, so the tail then
    // holds all 10.
    const std::size_t tail_from = steps - std::min(steps, static_cast<std::size_t>(plan.tail));
    out.tail.resize(steps - tail_from);
    // A lasting empty vector gives the reference something to bind to when the plan has no curve,
    // and keeps the choice below from copying the plan's vector.
    static const std::vector<std::int64_t> no_curve;
    const std::vector<std::int64_t>& curve = plan.curve ? *plan.curve : no_curve;
    out.curve.resize(curve.size());
    std::size_t point = 0;
    auto next = plan.checkpoints.begin();
    const auto end = plan.checkpoints.end();
    Clock::duration measuring{};
    // Takes one accuracy and moves on to the next checkpoint. The caller must have checked that
    // there is a held-out set and that `next` is not at the end. The time spent is summed up so
    // that it can be left out of the run's seconds.
    auto measure = [&] {
        const auto begin = Clock::now();
        out.accuracy.push_back(accuracy_of(*learner, *plan.heldout));
        measuring += Clock::now() - begin;
        ++next;
    };
    const auto start = Clock::now();
    // Checkpoint 0 is the learner before its first step, so it has to be measured ahead of the
    // loop, which looks only at checkpoints greater than t.
    if (plan.heldout && next != end && *next == 0) measure();
    // A complete animal of the table shows the features of its row, made once here.
    std::vector<Features> row_features;
    if (world.complete && !world.monsters) {
        for (const Bits row : world.rows) row_features.push_back(features_of(kEveryAttribute, row));
    }
    // An empty row_features tells that the features must be built from what the slot shows;
    // otherwise the slot's animal is the index of its row.
    auto features = [&](const Slot& shown) {
        return row_features.empty() ? features_of(shown.shown, shown.x) : row_features[shown.animal];
    };
    // Both answers are asked for once and hold for the whole run.
    const bool learns = learner->learns();
    const bool mistake_driven = learner->mistake_driven();
    Streams streams{};
    Slot slot;
    // The qualified name is needed because the local time point `start` hides the function.
    zoolab::start(slot, streams, world, plan.seed);  // the first action(0): no step
    Features x = features(slot);
    // The inner loop advances t. With 10 steps and checkpoints 4 and 10, it plays steps 0 to 3,
    // measures, plays 4 to 9 and measures again. A stop is always beyond t, so each pass plays at
    // least one step.
    for (std::size_t t = 0; t < steps;) {
        // up to the next checkpoint ahead, where the accuracy is measured
        const bool ahead = plan.heldout && next != end && *next > static_cast<std::int64_t>(t);
        const std::size_t stop = ahead ? std::min(steps, static_cast<std::size_t>(*next)) : steps;
        for (; t < stop; ++t) {
            // The animal and the shown mask are taken before answer(), which gets the slot to
            // change and may put the next animal in it.
            if (plan.keep_steps) out.animals[t] = slot.animal;
            const Bits shown = slot.shown;
            const int a = learner->act(x);
            // Learning comes after x may have been replaced by the next features, so the ones that
            // were acted on are kept here.
            const Features seen = x;
            const Answer given = answer(world, streams, slot, a);
            if (given.fresh) x = features(slot);
            const bool right = given.correct;
            // The label is recovered from the outcome, as there are just two: a wrong answer of 1
            // teaches 0. Nothing is learned from an animal that showed no attribute, nor from a
            // right answer when the learner is mistake driven.
            if (learns && shown != 0 && !(right && mistake_driven)) learner->learn(seen, right ? a : 1 - a);
            record(out, plan, t, a, right, tail_from, curve, point);
        }
        // A checkpoint past the end of the run is not measured: the inner loop then stopped at
        // `steps`, short of it.
        if (ahead && *next == static_cast<std::int64_t>(t)) measure();
    }
    // Making the learner and sizing the step records came before the clock started, so they are
    // not counted either.
    out.seconds = std::chrono::duration<double>(Clock::now() - start - measuring).count();
    // The animals' generator is handed back as the run left it, key and position.
    out.generator = streams.animals;
    return out;
}

namespace {

// -1 is both a valid value and the error mark, so only a pending Python error tells them apart.
long long as_long(PyObject* value) {
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    return v;
}

double as_double(PyObject* value) {
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
    return v;
}

// A held-out set from its features (bytes of uint64) and labels (bytes of int8).
std::shared_ptr<const HeldOutSet> read_heldout(PyObject* features, PyObject* labels) {
    // None gives a null set, and play then skips every checkpoint.
    if (features == Py_None) return nullptr;
    // Eight bytes of features go with each one-byte label, so 3 animals need 24 and 3 bytes.
    // Refusing an empty set keeps accuracy_of from dividing by zero.
    if (!PyBytes_Check(features) || !PyBytes_Check(labels) ||
        PyBytes_GET_SIZE(features) != 8 * PyBytes_GET_SIZE(labels) || PyBytes_GET_SIZE(labels) == 0) {
        PyErr_SetString(PyExc_ValueError, "run_many: held-out features and labels do not match");
        throw PythonError{};
    }
    auto out = std::make_shared<HeldOutSet>();
    const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(labels));
    out->animals.resize(n);
    out->labels.resize(n);
    // The bytes are copied as they are, in the machine's own byte order.
    std::memcpy(out->animals.data(), PyBytes_AS_STRING(features), 8 * n);
    std::memcpy(out->labels.data(), PyBytes_AS_STRING(labels), n);
    return out;
}

// Steps of the curve from bytes of int64, ascending, from 1 to at most `steps`.
std::shared_ptr<const std::vector<std::int64_t>> read_curve(PyObject* bytes, std::int64_t steps) {
    if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) % 8 != 0) {
        PyErr_SetString(PyExc_ValueError, "run_many: curve steps are bytes of int64");
        throw PythonError{};
    }
    auto out = std::make_shared<std::vector<std::int64_t>>(static_cast<std::size_t>(PyBytes_GET_SIZE(bytes) / 8));
    std::memcpy(out->data(), PyBytes_AS_STRING(bytes), 8 * out->size());
    // record() waits for one curve point at a time, so a repeated, descending or out-of-range step
    // would never match and would hold up all those after it. Empty bytes pass and give an empty
    // curve.
    for (std::size_t i = 0; i < out->size(); ++i) {
        if ((*out)[i] < 1 || (*out)[i] > steps || (i > 0 && (*out)[i] <= (*out)[i - 1])) {
            PyErr_SetString(PyExc_ValueError, "run_many: curve steps must ascend within the run");
            throw PythonError{};
        }
    }
    return out;
}

// (world, kind, k, alpha, threshold, label, seed, steps, checkpoints, heldout features, labels,
//  curve steps, tail, keep steps)
RunPlan read_plan(PyObject* item) {
    PyObject *world, *k, *alpha, *threshold, *label, *seed, *steps, *points, *features, *labels, *curve, *tail;
    int kind = 0;
    int keep = 0;
    // The objects parsed with O are borrowed from the tuple, which must stay alive until the plan
    // is read. The checkpoints have to be a tuple, as they are read with the unchecked tuple
    // macros below.
    if (!PyArg_ParseTuple(item, "OiOOOOOOO!OOOOp:run_many", &world, &kind, &k, &alpha, &threshold, &label, &seed,
                          &steps, &PyTuple_Type, &points, &features, &labels, &curve, &tail, &keep)) {
        throw PythonError{};
    }
    RunPlan plan;
    plan.world = world_of_object(world);
    // The range is checked while kind is still an int, before the cast to the enum.
    if (kind < LearnerSpec::kElimination || kind > LearnerSpec::kCountedHalving) {
        PyErr_Format(PyExc_ValueError, "run_many: no learner of kind %d", kind);
        throw PythonError{};
    }
    plan.learner.kind = static_cast<LearnerSpec::Kind>(kind);
    plan.learner.k = static_cast<int>(as_long(k));
    plan.learner.alpha = as_double(alpha);
    plan.learner.threshold = as_double(threshold);
    plan.learner.label = as_long(label) != 0 ? 1 : 0;
    const long long seed_value = as_long(seed);
    plan.steps = as_long(steps);
    // The seed must fit in 32 bits before it is narrowed below, and the length must not be
    // negative as play() makes it unsigned. A negative k is refused for the two halving kinds
    // alone.
    if (seed_value < 0 || seed_value > 0xFFFFFFFFll || plan.steps < 0 ||
        ((kind == LearnerSpec::kHalving || kind == LearnerSpec::kCountedHalving) && plan.learner.k < 0)) {
        PyErr_SetString(PyExc_ValueError, "run_many: a seed, a length or a k out of range");
        throw PythonError{};
    }
    plan.seed = static_cast<std::uint32_t>(seed_value);
    plan.learner.seed = plan.seed;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(points); ++i)
        plan.checkpoints.push_back(as_long(PyTuple_GET_ITEM(points, i)));
    if (!std::is_sorted(plan.checkpoints.begin(), plan.checkpoints.end())) {
        PyErr_SetString(PyExc_ValueError, "run_many: checkpoints must ascend");
        throw PythonError{};
    }
    plan.heldout = read_heldout(features, labels);
    // The curve is checked against the length, so this has to follow the range check of `steps`.
    plan.curve = read_curve(curve, plan.steps);
    plan.tail = as_long(tail);
    plan.keep_steps = keep != 0;
    if (plan.tail < 0) {
        PyErr_SetString(PyExc_ValueError, "run_many: a tail out of range");
        throw PythonError{};
    }
    // The table is obtained here, before play_all starts its threads. For other kinds, or too many
    // hypotheses, plan.table keeps its default and make_learner gets that.
    if (kind == LearnerSpec::kHalving && hypothesis_count(plan.learner.k) <= kMostHypotheses)
        plan.table = hypotheses(plan.learner.k);
    return plan;
}

Ref bytes_of(const void* data, std::size_t size) {
    return Ref::steal(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

// Each name is a new reference, because PyList_SET_ITEM takes ownership of what it is given.
Ref animal_names(const World& world, const std::vector<std::uint32_t>& animals) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(animals.size())));
    for (std::size_t t = 0; t < animals.size(); ++t) {
        PyObject* name = world.monsters ? require(PyUnicode_FromFormat("monster_%u", static_cast<unsigned>(animals[t])))
                                        : world.names[animals[t]].copy().release();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(t), name);
    }
    return list;
}

Ref record_object(const World& world, const RunPlan& plan, const RunRecord& record) {
    Ref accuracy = Ref::steal(PyList_New(static_cast<Py_ssize_t>(record.accuracy.size())));
    for (std::size_t i = 0; i < record.accuracy.size(); ++i) {
        PyList_SET_ITEM(accuracy.get(), static_cast<Py_ssize_t>(i), require(PyFloat_FromDouble(record.accuracy[i])));
    }
    Ref key = bytes_of(record.generator.key, sizeof record.generator.key);
    Ref last = record.last_mistake ? Ref::steal(PyLong_FromLongLong(record.last_mistake)) : Ref::borrow(Py_None);
    Ref actions = Ref::borrow(Py_None), rewards = Ref::borrow(Py_None), animals = Ref::borrow(Py_None);
    if (plan.keep_steps) {
        actions = bytes_of(record.actions.data(), record.actions.size());
        rewards = bytes_of(record.rewards.data(), record.rewards.size());
        animals = animal_names(world, record.animals);
    }
    Ref curve = bytes_of(record.curve.data(), 8 * record.curve.size());
    Ref tail = bytes_of(record.tail.data(), record.tail.size());
    // Each N takes over the reference it is given, hence the release() calls. The generator goes
    // out as a pair of key bytes and position.
    return Ref::steal(Py_BuildValue("(LNNNNd(Ni)NNN)", static_cast<long long>(record.mistakes), last.release(),
                                    curve.release(), tail.release(), accuracy.release(), record.seconds, key.release(),
                                    record.generator.pos, actions.release(), rewards.release(), animals.release()));
}

// Plays every plan on `threads` threads (this one among them), the GIL let go throughout.
std::vector<RunRecord> play_all(const std::vector<RunPlan>& plans, std::size_t threads) {
    // One record per plan is made beforehand, so each thread writes to elements no other touches,
    // without a lock, and the results keep the order of the plans.
    std::vector<RunRecord> records(plans.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    // Nothing may escape a thread's function, as that would end the process; an exception is kept
    // for the calling thread instead.
    auto work = [&]() noexcept {
        try {
            // fetch_add hands each index to one thread only. After a failure no new plan is
            // started, though those already being played run to their end.
            for (std::size_t i; !failed && (i = next.fetch_add(1)) < plans.size();) records[i] = play(plans[i]);
        } catch (...) {
            // The exchange lets only the first failing thread write `failure`, which is read after
            // the joins.
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::vector<std::thread> pool;
        // Three plans on 8 threads use 3; no plans still give 1, whose work() returns at once.
        threads = std::max<std::size_t>(1, std::min(threads, plans.size()));
        for (std::size_t i = 1; i < threads; ++i) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads than asked: the ones started do the work
            }
        }
        work();
        // Joining is required before the pool goes out of scope, since destroying a joinable
        // thread ends the process.
        for (std::thread& thread : pool) thread.join();
    }
    // The GIL must be back before the rethrow, because unwinding drops the Python references held
    // by the caller.
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    return records;
}

}  // namespace

PyObject* run_many_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> Ref {
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "run_many(runs, threads) takes 2 arguments");
            throw PythonError{};
        }
        // A tuple of its own keeps the items alive and in place while read_plan's conversions may
        // run Python code.
        Ref runs = Ref::steal(PySequence_Tuple(args[0]));
        const long long threads = as_long(args[1]);
        std::vector<RunPlan> plans;
        plans.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(runs.get())));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(runs.get()); ++i)
            plans.push_back(read_plan(PyTuple_GET_ITEM(runs.get(), i)));
        // All plans are read before any is played, so a bad one stops the call early. A thread
        // count below 1 counts as 1.
        const std::vector<RunRecord> records = play_all(plans, static_cast<std::size_t>(std::max(1ll, threads)));
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
        for (std::size_t i = 0; i < records.size(); ++i) {
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                            record_object(*plans[i].world, plans[i], records[i]).release());
        }
        return out;
    });
}

}  // namespace zoolab
