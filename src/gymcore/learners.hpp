// The built-in learners of zoolab.agents on bit masks, answer for answer and mistake for
// mistake the twins of the Python classes. An observation is its 42 features as one word:
// feature 2j + v is attribute j shown with value v.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gymcore/streams.hpp"
#include "gymcore/world.hpp"

namespace zoolab {

using Features = std::uint64_t;
constexpr int kFeatureCount = 2 * kAttributeCount;
constexpr Features kEveryFeature = (Features{1} << kFeatureCount) - 1;

// Bit j of `v` moved to bit 2j, for the 21 attributes (the steps of a Morton code).
constexpr Features interleave(Bits v) {
    Features x = v & kEveryAttribute;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x << 2) & 0x3333333333333333ull;
    x = (x | x << 1) & 0x5555555555555555ull;
    return x;
}

// interleave() of every seven bits, looked up rather than computed once per animal.
struct Spread {
    Features of[128] = {};
    constexpr Spread() {
        for (Bits v = 0; v < 128; ++v) of[v] = interleave(v);
    }
    constexpr Features operator()(Bits v) const {
        return of[v & 127] | of[(v >> 7) & 127] << 14 | of[(v >> 14) & 127] << 28;
    }
};
inline constexpr Spread kSpread;
static_assert(kAttributeCount <= 21, "three lookups of seven bits");

// The features that an observation (its shown attributes and their values) satisfies.
constexpr Features features_of(Bits shown, Bits x) { return kSpread(shown & ~x) | kSpread(shown & x) << 1; }

class Learner {
public:
    virtual ~Learner() = default;
    virtual int act(Features x) = 0;
    // Taught `label` for `x`; never called for an empty observation, which reveals nothing.
    virtual void learn(Features x, int label) = 0;
    // Whether learn changes anything (the run loop asks no one who does not).
    virtual bool learns() const { return true; }
    // Whether learn changes nothing after a right answer (the run loop asks only after mistakes).
    virtual bool mistake_driven() const { return false; }
    // A copy to ask the held-out animals, so that the run goes on as it would unasked.
    virtual std::unique_ptr<Learner> clone() const = 0;
};

// Which learner, and its settings, as the runner hands them over.
struct LearnerSpec {
    // kCountedHalving is Halving that counts its version space without listing it, for any
    // k: kHalving takes it where the list would be too long (and a test, to check the two).
    enum Kind : int {
        kElimination = 0,
        kHalving = 1,
        kWinnow = 2,
        kRandom = 3,
        kConstant = 4,
        kCountedHalving = 5
    } kind;
    int k = 3;               // Halving
    double alpha = 2.0;      // Winnow
    double threshold = 0;    // Winnow
    int label = 0;           // Constant
    std::uint32_t seed = 0;  // Random's own generator
};

// Every conjunction of at most k features as a feature mask, in colex order within each size:
// the conjunction of features c1 < ... < cs sits at first[s] + C(c1, 1) + ... + C(cs, s), so
// the place of any set of features is found without a search. Made once per k and shared.
struct HypothesisTable {
    int k = 0;
    std::vector<Features> masks;
    std::vector<std::size_t> first;  // by size
    std::size_t choose[kFeatureCount + 1][kFeatureCount + 1] = {};
};
using Hypotheses = std::shared_ptr<const HypothesisTable>;
Hypotheses hypotheses(int k);

// Most conjunctions that Halving lists (k = 5 has about a million).
constexpr std::size_t kMostHypotheses = std::size_t{1} << 21;
std::size_t hypothesis_count(int k);

// `table` is hypotheses(k) for a kHalving spec whose k lists at most kMostHypotheses (made
// with the GIL held, before threads), otherwise null.
std::unique_ptr<Learner> make_learner(const LearnerSpec& spec, const Hypotheses& table);

}  // namespace zoolab
