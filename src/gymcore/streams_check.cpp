// _stream_draws: draws of Pcg64 and Mt19937 laid out for the tests to replay against numpy.
#include "gymcore/streams_check.hpp"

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
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(list.get(), i, draw().release());
    return list;
}

Ref from_u64(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }

}  // namespace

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
