// The rules of a draw that zoo and zoolab._fast both follow, each written once.
#pragma once

#include <cstdint>

namespace zoo {

// An attribute stays shown when its hiding draw, np.random.random(), is below this.
inline constexpr double kShownBelow = 0.5;

// The index that RandomState.choice(n) (also of range(n) or of a list of n items) draws,
// for 1 <= n <= 2**32, from `next_word`'s 32-bit words: numpy's legacy masked rejection
// (randint(0, n)). A range of one value draws nothing; otherwise words masked to the
// smallest all-ones cover of n - 1, until one is at most n - 1.
template <class NextWord>
std::uint64_t masked_index(std::uint64_t n, NextWord&& next_word) {
    const std::uint64_t top = n - 1;
    if (top == 0) return 0;
    std::uint64_t mask = top;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    std::uint64_t value;
    while ((value = next_word() & mask) > top) {
    }
    return value;
}

}  // namespace zoo
