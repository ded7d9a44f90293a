// numpy's generators as plain values: RandomState's MT19937 and Generator's PCG64, draw for draw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gymcore/foundation.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOOLAB_EIGHT_WIDE 1  // eight words of the key at a time where the processor can
#endif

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

    // Bit j set when the j-th of the next `count` rs.random() is below one half (count <= 24),
    // read from the key words themselves: the top bit of a tempered word is the parity of
    // bits 31, 27, 24 and 16 of the untempered one, four draws at a time.
    std::uint32_t next_below_half_flags(int count) {
        std::uint32_t tops;
        if (pos <= kWords - kFlagWords) {
            tops = even_top_bits(key + pos);
            pos += 2 * count;
        } else {  // the words left of this key, then the first ones of the next if needed
            std::uint32_t words[kFlagWords] = {};
            const int left = kWords - pos;
            std::copy(key + pos, key + kWords, words);
            if (2 * count <= left) {
                pos += 2 * count;
            } else {
                refill();
                std::copy(key, key + kFlagWords - left, words + left);
                pos = 2 * count - left;
            }
            tops = even_top_bits(words);
        }
        return ~tops & ((std::uint32_t{1} << count) - 1);
    }

    // Bit j set when the j-th of the next `count` rs.choice(2) gives 1 (count <= 16): each is
    // the low bit of one word, so four words are tempered at a time.
    std::uint32_t next_low_bits(int count) {
        std::uint32_t bits = 0;
#if defined(__SSE2__)
        if (pos <= kWords - 16) {
            for (int k = 0; k < count; k += 4) {
                const __m128i y = temper4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + pos + k)));
                bits |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(y, 31)))) << k;
            }
            pos += count;
            return bits & ((std::uint32_t{1} << count) - 1);
        }
#endif
        for (int j = 0; j < count; ++j) bits |= (next32() & 1u) << j;
        return bits;
    }

    // The index that rs.choice(n) draws next (MT19937's 32-bit draw is never buffered).
    std::uint64_t below(std::uint64_t n) {
#if defined(__SSE2__)
        // n = 1 takes no draw; up to 2**31 the masked draws compare as signed
        if (pos <= kWords - 4 && n >= 2 && n <= 0x80000000u) {
            const std::uint64_t drawn = first_of_four_below(n);
            if (drawn < n) return drawn;
        }
#endif
        return masked_index(n, [this] { return next32(); });
    }

private:
    friend struct WidePathsCheck;          // the tests' comparison of every width the processor has
    static constexpr int kFlagWords = 48;  // what top_bits reads

    static std::uint32_t twist(std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
        const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
    }

#if defined(__SSE2__)
    // Four words of the recurrence at once: each reads words that are either not yet
    // rewritten (i + 1 on) or rewritten at least 227 words before (the far ones past 227).
    void twist4(int i, int far) {
        const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i));
        const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i + 1));
        const __m128i distant = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + far));
        const __m128i y = _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi32(static_cast<int>(0x80000000u))),
                                       _mm_and_si128(lower, _mm_set1_epi32(0x7fffffff)));
        const __m128i odd = _mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(y, _mm_set1_epi32(1)));
        const __m128i out = _mm_xor_si128(_mm_xor_si128(distant, _mm_srli_epi32(y, 1)),
                                          _mm_and_si128(odd, _mm_set1_epi32(static_cast<int>(0x9908b0dfu))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(key + i), out);
    }

    // next32's tempering of four words.
    static __m128i temper4(__m128i y) {
        y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
        y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), _mm_set1_epi32(static_cast<int>(0x9d2c5680u))));
        y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), _mm_set1_epi32(static_cast<int>(0xefc60000u))));
        return _mm_xor_si128(y, _mm_srli_epi32(y, 18));
    }

    // The first of the next four draws that masked_index keeps for `n`, and those before it
    // taken; n itself (nothing taken) when it keeps none. Which one is a bit mask, not a
    // branch per draw that the processor can hardly foresee.
    std::uint64_t first_of_four_below(std::uint64_t n) {
        const auto top = static_cast<std::uint32_t>(n - 1);
        const std::uint32_t mask = ~0u >> __builtin_clz(top);  // top >= 1
        __m128i y = temper4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + pos)));
        y = _mm_and_si128(y, _mm_set1_epi32(static_cast<int>(mask)));
        const __m128i over = _mm_cmpgt_epi32(y, _mm_set1_epi32(static_cast<int>(top)));
        const unsigned kept = ~static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(over))) & 0xfu;
        if (kept == 0) return n;
        alignas(16) std::uint32_t words[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(words), y);
        const int first = __builtin_ctz(kept);
        pos += first + 1;
        return words[first];
    }

    // Bit j: the top bit of word 2j once tempered, for 24 of 48 words.
    static std::uint32_t even_top_bits(const std::uint32_t* words) {
#if defined(ZOOLAB_EIGHT_WIDE)
        if (__builtin_cpu_supports("avx2")) return even_top_bits_eight(words);
#endif
        return even_top_bits_four(words);
    }

    static std::uint32_t even_top_bits_four(const std::uint32_t* words) {
        __m128i t[6];
        for (__m128i& each : t) {
            const __m128 low = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)));
            const __m128 high = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)));
            words += 8;
            const __m128i y = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
            each = _mm_xor_si128(_mm_xor_si128(y, _mm_slli_epi32(y, 4)),
                                 _mm_xor_si128(_mm_slli_epi32(y, 7), _mm_slli_epi32(y, 15)));
        }
        const __m128i last = _mm_packs_epi32(t[4], t[5]);
        const __m128i first = _mm_packs_epi16(_mm_packs_epi32(t[0], t[1]), _mm_packs_epi32(t[2], t[3]));
        const auto low = static_cast<unsigned>(_mm_movemask_epi8(first));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(last, last))) & 0xffu;
        return low | high << 16;
    }
#else
    void twist4(int i, int far) {
        for (int j = 0; j < 4; ++j) key[i + j] = twist(key[i + j], key[i + j + 1], key[far + j]);
    }

    static std::uint32_t even_top_bits(const std::uint32_t* words) {
        std::uint32_t tops = 0;
        for (int j = 0; j < kFlagWords / 2; ++j) {
            const std::uint32_t y = words[2 * j];
            tops |= ((y ^ y << 4 ^ y << 7 ^ y << 15) >> 31) << j;
        }
        return tops;
    }
#endif

#if defined(ZOOLAB_EIGHT_WIDE)
    // even_top_bits eight draws at a time: the first words of four draws from each lane of
    // two loads, put in order by their pairs.
    __attribute__((target("avx2"))) static std::uint32_t even_top_bits_eight(const std::uint32_t* words) {
        std::uint32_t tops = 0;
        for (int block = 0; block < 3; ++block) {
            const __m256 low = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words)));
            const __m256 high = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 8)));
            words += 16;
            const __m256i mixed = _mm256_castps_si256(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m256i y = _mm256_permute4x64_epi64(mixed, _MM_SHUFFLE(3, 1, 2, 0));
            const __m256i t = _mm256_xor_si256(_mm256_xor_si256(y, _mm256_slli_epi32(y, 4)),
                                               _mm256_xor_si256(_mm256_slli_epi32(y, 7), _mm256_slli_epi32(y, 15)));
            tops |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(t))) << (8 * block);
        }
        return tops;
    }

    __attribute__((target("avx2"))) void twist8(int i, int far) {
        const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + i));
        const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + i + 1));
        const __m256i distant = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + far));
        const __m256i y = _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi32(static_cast<int>(0x80000000u))),
                                          _mm256_and_si256(lower, _mm256_set1_epi32(0x7fffffff)));
        const __m256i odd = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(y, _mm256_set1_epi32(1)));
        const __m256i out = _mm256_xor_si256(_mm256_xor_si256(distant, _mm256_srli_epi32(y, 1)),
                                             _mm256_and_si256(odd, _mm256_set1_epi32(static_cast<int>(0x9908b0dfu))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + i), out);
    }

    // The same recurrence as refill's, eight words at a time.
    __attribute__((target("avx2"))) void refill_eight() { refill_by<8, &Mt19937::twist8>(); }

    // twist8's sixteen wide: the top bit and the rest joined in one select, the odd words'
    // constant put in under a mask.
    __attribute__((target("avx512f"))) void twist16(int i, int far) {
        const __m512i upper = _mm512_loadu_si512(key + i);
        const __m512i lower = _mm512_loadu_si512(key + i + 1);
        const __m512i distant = _mm512_loadu_si512(key + far);
        constexpr int kSelect = 0xe4;  // the third operand's bits pick the first's, else the second's
        const __m512i top = _mm512_set1_epi32(static_cast<int>(0x80000000u));
        const __m512i y = _mm512_ternarylogic_epi32(upper, lower, top, kSelect);
        const __mmask16 odd = _mm512_test_epi32_mask(lower, _mm512_set1_epi32(1));
        // the zero-masked shift, as g++ 12 warns of the plain one's undefined operand
        const __m512i out = _mm512_xor_si512(distant, _mm512_maskz_srli_epi32(0xffff, y, 1));
        const __m512i matrix = _mm512_set1_epi32(static_cast<int>(0x9908b0dfu));
        _mm512_storeu_si512(key + i, _mm512_mask_xor_epi32(out, odd, out, matrix));
    }

    __attribute__((target("avx512f"))) void refill_sixteen() { refill_by<16, &Mt19937::twist16>(); }
#endif

    void refill() {
#if defined(ZOOLAB_EIGHT_WIDE)
        if (__builtin_cpu_supports("avx512f")) {
            refill_sixteen();
            return;
        }
        if (__builtin_cpu_supports("avx2")) {
            refill_eight();
            return;
        }
#endif
        refill_by<4, &Mt19937::twist4>();
    }

    // The recurrence `kWidth` words at a time by `kBlock`, the rest one by one; inlined into
    // the callers so that the block inlines with the caller's instruction set.
    template <int kWidth, void (Mt19937::*kBlock)(int, int)>
    __attribute__((always_inline)) void refill_by() {
        constexpr int kNear = kWords - kShift;  // the words whose far word is not yet rewritten
        constexpr int kFar = kNear + (kWords - 1 - kNear) / kWidth * kWidth;
        for (int i = 0; i < kNear / kWidth * kWidth; i += kWidth) (this->*kBlock)(i, i + kShift);
        for (int i = kNear / kWidth * kWidth; i < kNear; ++i) key[i] = twist(key[i], key[i + 1], key[i + kShift]);
        for (int i = kNear; i < kFar; i += kWidth) (this->*kBlock)(i, i - kNear);
        for (int i = kFar; i < kWords - 1; ++i) key[i] = twist(key[i], key[i + 1], key[i - kNear]);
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
