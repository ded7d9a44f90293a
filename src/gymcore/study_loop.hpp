// Whole runs of a built-in learner in a built-in world, stepped natively on the draws that
// zoo makes after np.random.seed(seed), with the held-out accuracy at the checkpoints; many
// runs per call, over threads, without the GIL.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gymcore/foundation.hpp"
#include "gymcore/learners.hpp"
#include "gymcore/streams.hpp"
#include "gymcore/world.hpp"

namespace zoolab {

// Complete observations of the held-out animals and their labels under the run's concept.
struct HeldOutSet {
    std::vector<Features> animals;
    std::vector<std::int8_t> labels;
};

struct RunPlan {
    std::shared_ptr<const World> world;
    LearnerSpec learner;
    Hypotheses table;  // Halving's
    std::uint32_t seed = 0;
    std::int64_t steps = 0;
    std::vector<std::int64_t> checkpoints;  // ascending; 0 is before the first step
    std::shared_ptr<const HeldOutSet> heldout;
    std::shared_ptr<const std::vector<std::int64_t>> curve;  // ascending steps, from 1
    std::int64_t tail = 0;                                   // how many of the last rewards to keep
    bool keep_steps = false;                                 // every step's answer, reward and animal too
};

// What a run records: its mistakes, the step of its last, their count after each step of the
// curve, the last rewards, the accuracy at each checkpoint, and the animal generator as the
// run leaves it; with keep_steps, per step the answer, the reward and the animal (the table's
// row, or the monster's attributes). Only keep_steps makes a record grow with the steps.
struct RunRecord {
    std::int64_t mistakes = 0;
    std::int64_t last_mistake = 0;  // 0: none
    std::vector<std::int64_t> curve;
    std::vector<std::int8_t> tail;
    std::vector<std::int8_t> actions;
    std::vector<std::int8_t> rewards;
    std::vector<std::uint32_t> animals;
    std::vector<double> accuracy;
    double seconds = 0;  // of the steps, without the measuring
    Mt19937 generator;
};

RunRecord play(const RunPlan& plan);

// run_many(runs, threads) -> list of (mistakes, last mistake or None, curve, tail, accuracy,
// seconds, (key, pos), actions, rewards, animals), the last three None without keep_steps
PyObject* run_many_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace zoolab
