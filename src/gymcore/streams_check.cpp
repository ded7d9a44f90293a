// _stream_draws: draws of Pcg64 and Mt19937 laid out for the tests to replay against numpy.
#include "gymcore/streams_check.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gymcore/foundation.hpp"
#include "gymcore/streams.hpp"

namespace zoolab {

namespace {

// The ints of a sequence, each in [low, high]; read from a tuple of our own, which no
// conversion can change under us.
std::vector<std::uint64_t> read_ints(PyObject* sequence, std::uint64_t low, std::uint64_t high, const char* message) {
    Ref items = Ref::steal(PySequence_Tuple(sequence));
    std::vector<std::uint64_t> values;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        const unsigned long long value = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(items.get(), i));
        if (PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            raise_error(PyExc_ValueError, "%s", message);
        }
        if (value < low || value > high) raise_error(PyExc_ValueError, "%s", message);
        values.push_back(value);
    }
    if (values.empty()) raise_error(PyExc_ValueError, "%s", message);
    return values;
}

template <typename Draw>
Ref list_of(Py_ssize_t count, Draw&& draw) {
    Ref list = Ref::steal(PyList_New(count));
    // The list takes over each released reference. If a draw throws, the list frees what it holds
    // so far, its other slots still being NULL.
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), i, draw().release());
    return list;
}

Ref from_u64(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }

}  // namespace

// Each wide path of Mt19937 that the processor can take, against the recurrence and the
// tempering one word at a time: the tests reach every width, not only the widest.
struct WidePathsCheck {
    static void refill_one_by_one(Mt19937& mt) {
        constexpr int n = Mt19937::kWords;
        for (int i = 0; i < n; ++i)
            mt.key[i] = Mt19937::twist(mt.key[i], mt.key[(i + 1) % n], mt.key[(i + Mt19937::kShift) % n]);
        mt.pos = 0;
    }

    static std::uint32_t top_bits_one_by_one(const std::uint32_t* words) {
        std::uint32_t tops = 0;
        for (std::ptrdiff_t j = 0; j < 24; ++j) {
            std::uint32_t y = words[2 * j];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680u;
            y ^= (y << 15) & 0xefc60000u;
            tops |= (y >> 31) << j;
        }
        return tops;
    }

    // Whether the refill `width` words at a time and the flags of the same width agree with
    // the one-by-one ones over three refills.
    template <int kWidth, void (Mt19937::*kBlock)(int, int)>
    static bool agree(std::uint32_t (*top_bits)(const std::uint32_t*)) {
        Mt19937 wide{};
        wide.seed(5489u);
        Mt19937 plain = wide;
        for (int round = 0; round < 3; ++round) {
            wide.refill_by<kWidth, kBlock>();
            refill_one_by_one(plain);
            if (!std::equal(wide.key, wide.key + Mt19937::kWords, plain.key)) return false;
            for (int at = 0; at + Mt19937::kFlagWords <= Mt19937::kWords; at += 7) {
                if (top_bits(wide.key + at) != top_bits_one_by_one(plain.key + at)) return false;
            }
        }
        return true;
    }

    template <typename Put>
    static void each(Put&& put) {
#if defined(__SSE2__)
        put(4, agree<4, &Mt19937::twist4>(&Mt19937::even_top_bits_four));
#endif
#if defined(ZOOLAB_EIGHT_WIDE)
        if (__builtin_cpu_supports("avx2")) put(8, agree<8, &Mt19937::twist8>(&Mt19937::even_top_bits_eight));
        if (__builtin_cpu_supports("avx512f")) put(16, agree<16, &Mt19937::twist16>(&Mt19937::even_top_bits_eight));
#endif
    }
};

// {width: whether it agrees} for each width of the key's refill the processor can take.
PyObject* wide_paths(PyObject*, PyObject*) noexcept {
    return guarded([&]() -> Ref {
        Ref result = Ref::steal(PyDict_New());
        if (!result) throw PythonError{};
        auto put = [&](long width, bool agrees) {
            Ref key = Ref::steal(PyLong_FromLong(width));
            if (!key || PyDict_SetItem(result.get(), key.get(), agrees ? Py_True : Py_False) < 0) throw PythonError{};
        };
        WidePathsCheck::each(put);
        return result;
    });
}

// (count integers_2_32() of Pcg64::from_entropy(words); then, on one Mt19937 seeded with the
// first of them: count below(n) for each n of bounds in turn, count next_double(), and
// finally (its 624 key words, pos)).
PyObject* stream_draws(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> Ref {
        if (nargs < 2 || nargs > 3)
            raise_error(PyExc_TypeError, "_stream_draws(words, count, bounds=(101, 2, 5)) takes 2 or 3 arguments");
        const std::vector<std::uint64_t> wide =
            read_ints(args[0], 0, 0xFFFFFFFFu, "_stream_draws: words are ints in [0, 2**32)");
        const std::vector<std::uint32_t> words(wide.begin(), wide.end());
        const Py_ssize_t count = PyLong_AsSsize_t(args[1]);
        if (count == -1 && PyErr_Occurred() != nullptr) throw PythonError{};
        if (count < 1) raise_error(PyExc_ValueError, "_stream_draws: count must be at least 1");
        const std::vector<std::uint64_t> bounds =
            nargs == 3 ? read_ints(args[2], 1, std::uint64_t{1} << 32, "_stream_draws: bounds are ints in [1, 2**32]")
                       : std::vector<std::uint64_t>{101, 2, 5};

        Pcg64 pcg = Pcg64::from_entropy(words.data(), words.size());
        std::vector<std::uint32_t> pcg_values(static_cast<std::size_t>(count));
        for (std::uint32_t& value : pcg_values) value = pcg.integers_2_32();
        std::size_t next = 0;
        Ref pcg_draws = list_of(count, [&] { return from_u64(pcg_values[next++]); });

        Mt19937 mt{};
        mt.seed(pcg_values[0]);
        Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(bounds.size()) + 3));
        PyTuple_SET_ITEM(result.get(), 0, pcg_draws.release());
        Py_ssize_t slot = 1;
        for (const std::uint64_t n : bounds) {
            PyTuple_SET_ITEM(result.get(), slot++, list_of(count, [&] { return from_u64(mt.below(n)); }).release());
        }
        PyTuple_SET_ITEM(result.get(), slot++,
                         list_of(count, [&] { return Ref::steal(PyFloat_FromDouble(mt.next_double())); }).release());
        Ref key = Ref::steal(PyTuple_New(Mt19937::kWords));
        for (Py_ssize_t i = 0; i < Mt19937::kWords; ++i) PyTuple_SET_ITEM(key.get(), i, from_u64(mt.key[i]).release());
        Ref pos = Ref::steal(PyLong_FromLong(mt.pos));
        PyTuple_SET_ITEM(result.get(), slot, PyTuple_Pack(2, key.get(), pos.get()));
        if (PyTuple_GET_ITEM(result.get(), slot) == nullptr) throw PythonError{};
        return result;
    });
}

}  // namespace zoolab
