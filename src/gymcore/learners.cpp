// The learners of zoolab.agents on feature masks. Each keeps exactly what its Python twin
// keeps, in the form that gives the same answers: Elimination's remaining features, Halving's
// version space, Winnow's weights (summed in numpy's order, so every comparison falls alike),
// Random's own PCG64, Constant's label.
#include "gymcore/learners.hpp"

#include <map>
#include <mutex>

namespace zoolab {

namespace {

class Elimination final : public Learner {
public:
    int act(Features x) override { return (remaining_ & ~x) == 0 ? 1 : 0; }
    void learn(Features x, int label) override {
        if (label == 1) remaining_ &= x;
    }
    std::unique_ptr<Learner> clone() const override { return std::make_unique<Elimination>(*this); }

private:
    Features remaining_ = kEveryFeature;
};

// The version space is a list of masks, or the whole table while nothing is ruled out (most
// of a run's early steps, and every restart that finds nothing).
class Halving final : public Learner {
public:
    explicit Halving(Hypotheses all) : all_(std::move(all)) {}

    int act(Features x) override { return 2 * satisfied(x) > size() ? 1 : 0; }

    void learn(Features x, int label) override {
        const std::size_t hits = satisfied(x);
        const std::size_t consistent = label == 1 ? hits : size() - hits;
        if (consistent == size()) return;
        if (consistent > 0) {
            keep(data(), size(), x, label);
            return;
        }
        keep(all_->data(), all_->size(), x, label);
        if (live_.empty()) whole_ = true;  // nothing agrees with the last example either
    }

    std::unique_ptr<Learner> clone() const override { return std::make_unique<Halving>(*this); }

private:
    const Features* data() const { return whole_ ? all_->data() : live_.data(); }
    std::size_t size() const { return whole_ ? all_->size() : live_.size(); }

    // How many hypotheses of the version space `x` satisfies; act and learn see the same x.
    std::size_t satisfied(Features x) {
        if (cached_ && cached_x_ == x) return cached_hits_;
        const Features* live = data();
        const std::size_t n = size();
        const Features unsatisfied = ~x;
        std::size_t hits = 0;
        for (std::size_t i = 0; i < n; ++i) hits += (live[i] & unsatisfied) == 0;
        cached_ = true;
        cached_x_ = x;
        cached_hits_ = hits;
        return hits;
    }

    // The version space becomes the hypotheses of `from` whose value on `x` is `label`.
    void keep(const Features* from, std::size_t n, Features x, int label) {
        std::vector<Features> kept;
        const Features unsatisfied = ~x;
        const bool want = label == 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (((from[i] & unsatisfied) == 0) == want) kept.push_back(from[i]);
        }
        live_ = std::move(kept);
        whole_ = false;
        cached_ = false;
    }

    Hypotheses all_;
    std::vector<Features> live_;
    bool whole_ = true;
    bool cached_ = false;
    Features cached_x_ = 0;
    std::size_t cached_hits_ = 0;
};

class Winnow final : public Learner {
public:
    Winnow(double alpha, double threshold) : alpha_(alpha), threshold_(threshold) {
        for (double& w : weights_) w = 1.0;
    }

    int act(Features x) override { return fires(~x & kEveryFeature) ? 0 : 1; }

    void learn(Features x, int label) override {
        const Features unsatisfied = ~x & kEveryFeature;
        const bool fired = fires(unsatisfied);
        if (label == 0 && !fired) {
            for (Features rest = unsatisfied; rest != 0; rest &= rest - 1) weights_[__builtin_ctzll(rest)] *= alpha_;
        } else if (label == 1 && fired) {
            for (Features rest = unsatisfied; rest != 0; rest &= rest - 1) weights_[__builtin_ctzll(rest)] /= alpha_;
        }
    }

    std::unique_ptr<Learner> clone() const override { return std::make_unique<Winnow>(*this); }

private:
    // weights[unsatisfied].sum() as numpy adds: 0.0 plus the pairwise sum, which below eight
    // items adds in order and up to 128 keeps eight running sums, joined pairwise.
    bool fires(Features unsatisfied) const {
        double a[kFeatureCount];
        int n = 0;
        for (Features rest = unsatisfied; rest != 0; rest &= rest - 1) a[n++] = weights_[__builtin_ctzll(rest)];
        double sum = 0.0;
        if (n < 8) {
            for (int i = 0; i < n; ++i) sum += a[i];
        } else {
            double r[8];
            for (int j = 0; j < 8; ++j) r[j] = a[j];
            int i = 8;
            for (; i < n - n % 8; i += 8) {
                for (int j = 0; j < 8; ++j) r[j] += a[i + j];
            }
            sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
            for (; i < n; ++i) sum += a[i];
        }
        return 0.0 + sum >= threshold_;
    }

    double weights_[kFeatureCount];
    double alpha_;
    double threshold_;
};

// rng.integers(2) of a Generator: Lemire's draw on one buffered 32-bit word, its top bit.
class Random final : public Learner {
public:
    explicit Random(std::uint32_t seed) : rng_(Pcg64::from_entropy(&seed, 1)) {}
    int act(Features) override { return static_cast<int>(rng_.next32() >> 31); }
    void learn(Features, int) override {}
    std::unique_ptr<Learner> clone() const override { return std::make_unique<Random>(*this); }

private:
    Pcg64 rng_;
};

class Constant final : public Learner {
public:
    explicit Constant(int label) : label_(label) {}
    int act(Features) override { return label_; }
    void learn(Features, int) override {}
    std::unique_ptr<Learner> clone() const override { return std::make_unique<Constant>(*this); }

private:
    int label_;
};

void combinations(int first, int left, Features mask, std::vector<Features>& out) {
    if (left == 0) {
        out.push_back(mask);
        return;
    }
    for (int f = first; f <= kFeatureCount - left; ++f) combinations(f + 1, left - 1, mask | Features{1} << f, out);
}

}  // namespace

std::size_t hypothesis_count(int k) {
    std::size_t total = 0;
    std::size_t choose = 1;  // C(42, size)
    for (int size = 0; size <= k && size <= kFeatureCount; ++size) {
        total += choose;
        if (total > kMostHypotheses) return total;
        choose = choose * static_cast<std::size_t>(kFeatureCount - size) / static_cast<std::size_t>(size + 1);
    }
    return total;
}

Hypotheses hypotheses(int k) {
    static std::mutex guard;
    static std::map<int, Hypotheses> made;
    std::lock_guard<std::mutex> lock(guard);
    Hypotheses& slot = made[k];
    if (!slot) {
        auto table = std::make_shared<std::vector<Features>>();
        table->reserve(hypothesis_count(k));
        for (int size = 0; size <= k && size <= kFeatureCount; ++size) combinations(0, size, 0, *table);
        slot = std::move(table);
    }
    return slot;
}

std::unique_ptr<Learner> make_learner(const LearnerSpec& spec, const Hypotheses& table) {
    switch (spec.kind) {
        case LearnerSpec::kElimination:
            return std::make_unique<Elimination>();
        case LearnerSpec::kHalving:
            return std::make_unique<Halving>(table);
        case LearnerSpec::kWinnow:
            return std::make_unique<Winnow>(spec.alpha, spec.threshold);
        case LearnerSpec::kRandom:
            return std::make_unique<Random>(spec.seed);
        case LearnerSpec::kConstant:
            return std::make_unique<Constant>(spec.label);
    }
    return nullptr;
}

}  // namespace zoolab
