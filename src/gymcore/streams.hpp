// numpy's generators as plain values: RandomState's MT19937 and Generator's PCG64, draw for draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gymcore/foundation.hpp"

namespace zoolab {

// numpy.random.RandomState's MT19937, as RandomState(seed) / rs.seed(seed) leave it.
struct Mt19937 {
    static constexpr int kWords = 624;
    static constexpr int kShift = 397;

    std::uint32_t key[kWords];
    int pos;

    // Knuth's recurrence over the whole key, then a refill at the first draw (pos at the end).
    void seed(std::uint32_t s) {
        for (int i = 0; i < kWords; ++i) {
            key[i] = s;
            s = 1812433253u * (s ^ (s >> 30)) + static_cast<std::uint32_t>(i) + 1u;
        }
        pos = kWords;
    }

    std::uint32_t next32() {
        if (pos == kWords) refill();
        std::uint32_t y = key[pos++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }

    // What rs.random() returns next: 53 bits from two draws, the first giving the high 27.
    double next_double() {
        const std::uint32_t a = next32() >> 5;
        const std::uint32_t b = next32() >> 6;
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

    // Whether rs.random() < kShownBelow next, without the arithmetic: below one half exactly
    // when the first draw's top bit is clear (then a < 2**26). Both draws are taken, as
    // random() takes them.
    bool next_below_half() {
        static_assert(kShownBelow == 0.5, "the top bit tells one half only");
        const std::uint32_t first = next32();
        next32();
        return (first >> 31) == 0;
    }

    // The index that rs.choice(n) draws next (MT19937's 32-bit draw is never buffered).
    std::uint64_t below(std::uint64_t n) {
        return masked_index(n, [this] { return next32(); });
    }

private:
    static std::uint32_t twist(std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
        const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    }

    void refill() {
        int i = 0;
        for (; i < kWords - kShift; ++i) key[i] = twist(key[i], key[i + 1], key[i + kShift]);
        for (; i < kWords - 1; ++i) key[i] = twist(key[i], key[i + 1], key[i + kShift - kWords]);
        key[kWords - 1] = twist(key[kWords - 1], key[0], key[kShift - 1]);
        pos = 0;
    }
};

// g++ and clang have it as an extension; -Wpedantic wants that said.
__extension__ using Uint128 = unsigned __int128;

// np.random.Generator(np.random.PCG64(np.random.SeedSequence(entropy))) for a non-negative int
// entropy given as its little-endian 32-bit words (entropy 0 is one word, 0).
struct Pcg64 {
    Uint128 state;
    Uint128 inc;
    // The high half of the last 64-bit draw, kept for the next 32-bit one; seeding clears it.
    int has_uint32;
    std::uint32_t uinteger;

    // SeedSequence's pool of four words (no spawn key) gives eight words of state, read as four
    // little-endian 64-bit ones: initial state (high, low), then stream (high, low).
    static Pcg64 from_entropy(const std::uint32_t* words, std::size_t count) {
        std::uint32_t pool[kPool];
        std::uint32_t hash = 0x43b0d7e5u;
        for (std::size_t i = 0; i < kPool; ++i) pool[i] = hashmix(i < count ? words[i] : 0u, hash);
        for (std::size_t src = 0; src < kPool; ++src) {
            for (std::size_t dst = 0; dst < kPool; ++dst) {
                if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src], hash));
            }
        }
        for (std::size_t src = kPool; src < count; ++src) {
            for (std::size_t dst = 0; dst < kPool; ++dst) pool[dst] = mix(pool[dst], hashmix(words[src], hash));
        }

        std::uint64_t seed[4];
        std::uint32_t out_hash = 0x8b51f9ddu;
        for (std::size_t i = 0; i < 8; ++i) {
            std::uint32_t value = pool[i % kPool] ^ out_hash;
            out_hash *= 0x58f38dedu;
            value *= out_hash;
            value ^= value >> 16;
            if (i % 2 == 0) {
                seed[i / 2] = value;
            } else {
                seed[i / 2] |= static_cast<std::uint64_t>(value) << 32;
            }
        }

        Pcg64 g{};
        g.inc = (join(seed[2], seed[3]) << 1) | 1u;
        g.step();
        g.state += join(seed[0], seed[1]);
        g.step();
        return g;
    }

    // XSL-RR output of the state after one step of the 128-bit LCG.
    std::uint64_t next64() {
        step();
        const auto high = static_cast<std::uint64_t>(state >> 64);
        const auto low = static_cast<std::uint64_t>(state);
        const auto rot = static_cast<unsigned>(state >> 122);
        const std::uint64_t x = high ^ low;
        return (x >> rot) | (x << ((0u - rot) & 63u));
    }

    // numpy's buffered 32-bit draw: the low half of a 64-bit draw now, its high half next time.
    std::uint32_t next32() {
        if (has_uint32 != 0) {
            has_uint32 = 0;
            return uinteger;
        }
        const std::uint64_t next = next64();
        has_uint32 = 1;
        uinteger = static_cast<std::uint32_t>(next >> 32);
        return static_cast<std::uint32_t>(next);
    }

    // What gen.integers(2**32) returns next: the range [0, 2**32 - 1] is exactly one 32-bit
    // draw, which numpy takes as it is, without rejection (and so through the buffer).
    std::uint32_t integers_2_32() { return next32(); }

private:
    static constexpr std::size_t kPool = 4;

    static Uint128 join(std::uint64_t high, std::uint64_t low) { return (static_cast<Uint128>(high) << 64) | low; }

    void step() {
        const Uint128 multiplier = join(2549297995355413924ull, 4865540595714422341ull);
        state = state * multiplier + inc;
    }

    static std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash) {
        value ^= hash;
        hash *= 0x931e8875u;
        value *= hash;
        value ^= value >> 16;
        return value;
    }

    static std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
        std::uint32_t result = 0xca01f9ddu * x - 0x4973f715u * y;
        result ^= result >> 16;
        return result;
    }
};

static_assert(std::is_trivially_copyable_v<Mt19937> && std::is_trivially_copyable_v<Pcg64>);

}  // namespace zoolab
