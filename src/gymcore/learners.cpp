// The learners of zoolab.agents on feature masks. Each keeps exactly what its Python twin
// keeps, in the form that gives the same answers: Elimination's remaining features, Halving's
// version space, Winnow's weights (summed in numpy's order, so every comparison falls alike),
// Random's own PCG64, Constant's label.
#include "gymcore/learners.hpp"

#include <algorithm>
#include <cmath>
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
    bool mistake_driven() const override { return true; }  // a right 1 keeps what x holds
    std::unique_ptr<Learner> clone() const override { return std::make_unique<Elimination>(*this); }

private:
    Features remaining_ = kEveryFeature;
};

// The version space is a bit set over the table with its count, and, while it is small, the
// list of its places too. A count (how many hypotheses an observation satisfies) walks the
// list, or, when that is shorter, the conjunctions of the satisfied features themselves (a
// few hundred under hiding), each looked up by its place: the cheaper of the two is taken.
class Halving final : public Learner {
public:
    explicit Halving(Hypotheses all) : all_(std::move(all)), bits_((all_->masks.size() + 63) / 64) { fill(); }

    int act(Features x) override { return 2 * satisfied(x) > live_ ? 1 : 0; }

    void learn(Features x, int label) override {
        const std::size_t hits = satisfied(x);
        const std::size_t consistent = label == 1 ? hits : live_ - hits;
        if (consistent == live_) return;
        if (consistent == 0) fill();  // a restart: from every hypothesis, as the last example says
        if (label == 1) {
            keep_subsets(x);
        } else {
            drop_subsets(x);
        }
        if (live_ == 0) fill();  // nothing agrees with the last example either
    }

    std::unique_ptr<Learner> clone() const override { return std::make_unique<Halving>(*this); }

private:
    bool live(std::size_t place) const { return (bits_[place / 64] >> (place % 64)) & 1u; }

    // Calls `visit` with the place of every conjunction of at most k features that `x` satisfies.
    template <typename Visit>
    void each_subset(Features x, Visit&& visit) const {
        int features[kFeatureCount];
        int n = 0;
        for (Features rest = x & kEveryFeature; rest != 0; rest &= rest - 1) features[n++] = __builtin_ctzll(rest);
        walk(features, n, 0, 0, 0, visit);
    }

    template <typename Visit>
    void walk(const int* features, int n, int start, int size, std::size_t partial, Visit& visit) const {
        visit(all_->first[static_cast<std::size_t>(size)] + partial);
        if (size == all_->k) return;
        for (int j = start; j < n; ++j) {
            walk(features, n, j + 1, size + 1, partial + all_->choose[features[j]][size + 1], visit);
        }
    }

    std::size_t subset_count(Features x) const {
        const int n = __builtin_popcountll(x & kEveryFeature);
        std::size_t total = 0;
        for (int size = 0; size <= all_->k && size <= n; ++size) total += all_->choose[n][size];
        return total;
    }

    // How many hypotheses of the version space `x` satisfies; act and learn see the same x.
    std::size_t satisfied(Features x) {
        if (cached_ && cached_x_ == x) return cached_hits_;
        std::size_t hits = 0;
        if (live_ <= subset_count(x)) {
            listed();
            const Features* masks = all_->masks.data();
            const Features unsatisfied = ~x;
            for (const std::uint32_t place : list_) hits += (masks[place] & unsatisfied) == 0;
        } else {
            each_subset(x, [&](std::size_t place) { hits += live(place); });
        }
        cached_ = true;
        cached_x_ = x;
        cached_hits_ = hits;
        return hits;
    }

    void listed() {
        if (list_valid_) return;
        list_.clear();
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
                list_.push_back(static_cast<std::uint32_t>(64 * w + static_cast<std::size_t>(__builtin_ctzll(word))));
            }
        }
        list_valid_ = true;
    }

    void fill() {
        const std::size_t count = all_->masks.size();
        std::fill(bits_.begin(), bits_.end(), ~std::uint64_t{0});
        if (count % 64 != 0) bits_.back() = (std::uint64_t{1} << (count % 64)) - 1;
        live_ = count;
        changed();
    }

    void changed() {
        list_valid_ = false;
        cached_ = false;
    }

    // The version space keeps only the hypotheses that `x` satisfies.
    void keep_subsets(Features x) {
        std::vector<std::uint32_t> kept;
        each_subset(x, [&](std::size_t place) {
            if (live(place)) kept.push_back(static_cast<std::uint32_t>(place));
        });
        std::fill(bits_.begin(), bits_.end(), 0);
        for (const std::uint32_t place : kept) bits_[place / 64] |= std::uint64_t{1} << (place % 64);
        live_ = kept.size();
        changed();
        list_ = std::move(kept);
        list_valid_ = true;
    }

    // The version space loses the hypotheses that `x` satisfies.
    void drop_subsets(Features x) {
        each_subset(x, [&](std::size_t place) {
            if (live(place)) {
                bits_[place / 64] &= ~(std::uint64_t{1} << (place % 64));
                --live_;
            }
        });
        changed();
    }

    Hypotheses all_;
    std::vector<std::uint64_t> bits_;
    std::size_t live_ = 0;
    std::vector<std::uint32_t> list_;  // the places of the live hypotheses, when valid
    bool list_valid_ = false;
    bool cached_ = false;
    Features cached_x_ = 0;
    std::size_t cached_hits_ = 0;
};

// Binomials C(n, r) for n, r <= 42 (C(42, 21) is about 5e11).
struct Binomials {
    std::uint64_t c[kFeatureCount + 1][kFeatureCount + 1] = {};
    constexpr Binomials() noexcept {
        for (int n = 0; n <= kFeatureCount; ++n) {
            c[n][0] = 1;
            for (int r = 1; r <= n; ++r) c[n][r] = c[n - 1][r - 1] + c[n - 1][r];
        }
    }
};
constexpr Binomials kBinomials;

// How many sets of at most `cap` features there are among `n` features.
std::uint64_t sets_up_to(int n, int cap) {
    std::uint64_t total = 0;
    for (int s = 0; s <= std::min(cap, n); ++s) total += kBinomials.c[n][s];
    return total;
}

// The sets that no other one contains (a set inside another adds no new subsets).
void keep_largest(std::vector<Features>& sets) {
    std::sort(sets.begin(), sets.end(),
              [](Features a, Features b) { return __builtin_popcountll(a) > __builtin_popcountll(b); });
    std::size_t kept = 0;
    for (const Features set : sets) {
        bool inside = false;
        for (std::size_t i = 0; i < kept && !inside; ++i) inside = (set & ~sets[i]) == 0;
        if (!inside) sets[kept++] = set;
    }
    sets.resize(kept);
}

// How many sets S + T (T of at most `cap` features of `rest`) lie inside a member of `within`,
// every member of which holds S: S itself, and each T grown a feature at a time, in order,
// while a member still holds it; all at once where one member holds all of `rest`.
std::uint64_t inside_any(const std::vector<Features>& within, Features rest, int cap) {
    for (const Features set : within) {
        if ((rest & ~set) == 0) return sets_up_to(__builtin_popcountll(rest), cap);
    }
    std::uint64_t total = 1;
    if (cap == 0) return total;
    std::vector<Features> holding;
    for (Features left = rest; left != 0; left &= left - 1) {
        const Features bit = left & (0 - left);
        holding.clear();
        for (const Features set : within) {
            if (set & bit) holding.push_back(set);
        }
        if (!holding.empty()) total += inside_any(holding, left & ~bit, cap - 1);
    }
    return total;
}

// Halving without the list of its conjunctions, for any k: the version space is every set of at
// most k features inside `universe_` (all features, or those of every positive example since
// the start) but inside none of `excluded_` (the negative examples within the universe). An
// observation satisfies the sets inside it, so a count walks the subsets of its features that
// an excluded set holds; the version space's size follows from the counts.
class CountedHalving final : public Learner {
public:
    explicit CountedHalving(int k) : cap_(std::min(k, kFeatureCount)) { fill(); }

    int act(Features x) override { return 2 * satisfied(x) > live_ ? 1 : 0; }

    void learn(Features x, int label) override {
        std::uint64_t hits = satisfied(x);
        const std::uint64_t consistent = label == 1 ? hits : live_ - hits;
        if (consistent == live_) return;
        if (consistent == 0) {  // a restart, as Halving's
            fill();
            hits = satisfied(x);
        }
        if (label == 1) {
            universe_ &= x;
            for (Features& set : excluded_) set &= x;
            live_ = hits;
        } else {
            excluded_.push_back(x & universe_);
            live_ -= hits;
        }
        keep_largest(excluded_);
        cached_ = false;
        if (live_ == 0) fill();
    }

    std::unique_ptr<Learner> clone() const override { return std::make_unique<CountedHalving>(*this); }

private:
    std::uint64_t satisfied(Features x) {
        if (cached_ && cached_x_ == x) return cached_hits_;
        const Features seen = universe_ & x;
        std::vector<Features> within;
        within.reserve(excluded_.size());
        for (const Features set : excluded_) within.push_back(set & seen);
        const std::uint64_t excluded = within.empty() ? 0 : inside_any(within, seen, cap_);
        cached_hits_ = sets_up_to(__builtin_popcountll(seen), cap_) - excluded;
        cached_ = true;
        cached_x_ = x;
        return cached_hits_;
    }

    void fill() {
        universe_ = kEveryFeature;
        excluded_.clear();
        live_ = sets_up_to(kFeatureCount, cap_);
        cached_ = false;
    }

    int cap_;
    Features universe_ = kEveryFeature;
    std::vector<Features> excluded_;
    std::uint64_t live_ = 0;
    bool cached_ = false;
    Features cached_x_ = 0;
    std::uint64_t cached_hits_ = 0;
};

class Winnow final : public Learner {
public:
    Winnow(double alpha, double threshold) : alpha_(alpha), threshold_(threshold) {
        for (double& w : weights_) w = 1.0;
        changed();
    }

    int act(Features x) override { return fires(x) ? 0 : 1; }

    void learn(Features x, int label) override {
        const Features unsatisfied = ~x & kEveryFeature;
        const bool fired = fires(x);
        if (label == 0 && !fired) {
            for (Features rest = unsatisfied; rest != 0; rest &= rest - 1) weights_[__builtin_ctzll(rest)] *= alpha_;
            changed();
        } else if (label == 1 && fired) {
            for (Features rest = unsatisfied; rest != 0; rest &= rest - 1) weights_[__builtin_ctzll(rest)] /= alpha_;
            changed();
        }
    }

    bool mistake_driven() const override { return true; }
    std::unique_ptr<Learner> clone() const override { return std::make_unique<Winnow>(*this); }

private:
    // Whether the disjunction of the features that `x` leaves unsatisfied fires. The answers
    // are remembered by observation until the weights change: the weights settle after a
    // few mistakes, and the animals (complete ones above all) come again and again.
    bool fires(Features x) {
        Remembered& slot = remembered_[(x * 0x9E3779B97F4A7C15ull) >> (64 - kRememberedBits)];
        if (slot.version != version_ || slot.x != x) {
            slot.x = x;
            slot.version = version_;
            slot.fired = decide(~x & kEveryFeature);
        }
        return slot.fired;
    }

    // Whether weight_of(unsatisfied) >= threshold_. The sum of six looked-up partial sums is
    // within 2**-45 of itself of numpy's (both err by under 64 roundings of at most 2**-53 of
    // a sum of positive weights): farther than that from the threshold, it decides alone.
    bool decide(Features unsatisfied) const {
        if (estimable_) {
            double estimate = 0.0;
            for (int c = 0; c < kChunks; ++c)
                estimate += chunk_sums_[c][(unsatisfied >> (kChunkBits * c)) & kChunkMask];
            const double margin = estimate * 0x1p-45;
            if (estimate - threshold_ > margin) return true;
            if (threshold_ - estimate > margin) return false;
        }
        return weight_of(unsatisfied) >= threshold_;
    }

    // After the weights change: nothing remembered holds, and the partial sums are made anew
    // (only for a finite threshold and weights of normal size, where the bound above holds).
    void changed() {
        ++version_;
        estimable_ = std::isfinite(threshold_);
        for (const double w : weights_) estimable_ = estimable_ && w >= 0x1p-900 && w <= 0x1p900;
        if (!estimable_) return;
        for (int c = 0; c < kChunks; ++c) {
            chunk_sums_[c][0] = 0.0;
            for (unsigned v = 1; v <= kChunkMask; ++v) {
                chunk_sums_[c][v] = chunk_sums_[c][v & (v - 1)] + weights_[kChunkBits * c + __builtin_ctz(v)];
            }
        }
    }

    // weights[unsatisfied].sum() as numpy adds: 0.0 plus the pairwise sum, which below eight
    // items adds in order and up to 128 keeps eight running sums, joined pairwise.
    double weight_of(Features unsatisfied) const {
        double a[kFeatureCount];
        int n = 0;
        for (Features rest = unsatisfied; rest != 0; rest &= rest - 1) a[n++] = weights_[__builtin_ctzll(rest)];
        double total = 0.0;
        if (n < 8) {
            for (int i = 0; i < n; ++i) total += a[i];
        } else {
            double r[8];
            for (int j = 0; j < 8; ++j) r[j] = a[j];
            int i = 8;
            for (; i < n - n % 8; i += 8) {
                for (int j = 0; j < 8; ++j) r[j] += a[i + j];
            }
            total = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
            for (; i < n; ++i) total += a[i];
        }
        return 0.0 + total;
    }

    static constexpr int kRememberedBits = 8;
    struct Remembered {
        Features x = 0;
        std::uint64_t version = 0;  // of the weights; 0 is none
        bool fired = false;
    };

    double weights_[kFeatureCount];
    double alpha_;
    double threshold_;
    std::uint64_t version_ = 0;
    Remembered remembered_[std::size_t{1} << kRememberedBits];
    static constexpr int kChunkBits = 7;
    static constexpr int kChunks = kFeatureCount / kChunkBits;
    static constexpr unsigned kChunkMask = (1u << kChunkBits) - 1;
    static_assert(kChunks * kChunkBits == kFeatureCount, "the features in whole chunks");
    bool estimable_ = false;
    double chunk_sums_[kChunks][kChunkMask + 1];
};

// rng.integers(2) of a Generator: Lemire's draw on one buffered 32-bit word, its top bit.
class Random final : public Learner {
public:
    explicit Random(std::uint32_t seed) : rng_(Pcg64::from_entropy(&seed, 1)) {}
    int act(Features) override { return static_cast<int>(rng_.next32() >> 31); }
    void learn(Features, int) override {}
    bool learns() const override { return false; }
    std::unique_ptr<Learner> clone() const override { return std::make_unique<Random>(*this); }

private:
    Pcg64 rng_;
};

class Constant final : public Learner {
public:
    explicit Constant(int label) : label_(label) {}
    int act(Features) override { return label_; }
    void learn(Features, int) override {}
    bool learns() const override { return false; }
    std::unique_ptr<Learner> clone() const override { return std::make_unique<Constant>(*this); }

private:
    int label_;
};

// Every conjunction of `left` more features from `first` on, with its colex place.
void combinations(HypothesisTable& table, int size, int first, int left, Features mask, std::size_t place) {
    if (left == 0) {
        table.masks[table.first[static_cast<std::size_t>(size)] + place] = mask;
        return;
    }
    const int position = size - left + 1;  // of the next feature in the conjunction, from 1
    for (int f = first; f <= kFeatureCount - left; ++f) {
        combinations(table, size, f + 1, left - 1, mask | Features{1} << f, place + table.choose[f][position]);
    }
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
        auto table = std::make_shared<HypothesisTable>();
        table->k = std::min(k, kFeatureCount);
        for (int n = 0; n <= kFeatureCount; ++n) {
            table->choose[n][0] = 1;
            for (int r = 1; r <= n; ++r)
                table->choose[n][r] = table->choose[n - 1][r - 1] + (r < n ? table->choose[n - 1][r] : 0);
        }
        std::size_t total = 0;
        for (int size = 0; size <= table->k; ++size) {
            table->first.push_back(total);
            total += table->choose[kFeatureCount][size];
        }
        table->masks.resize(total);
        for (int size = 0; size <= table->k; ++size) combinations(*table, size, 0, size, 0, 0);
        slot = std::move(table);
    }
    return slot;
}

std::unique_ptr<Learner> make_learner(const LearnerSpec& spec, const Hypotheses& table) {
    switch (spec.kind) {
        case LearnerSpec::kElimination:
            return std::make_unique<Elimination>();
        case LearnerSpec::kHalving:
            if (table) return std::make_unique<Halving>(table);
            return std::make_unique<CountedHalving>(spec.k);
        case LearnerSpec::kCountedHalving:
            return std::make_unique<CountedHalving>(spec.k);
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
