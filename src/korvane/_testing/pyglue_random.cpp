// korvane._testing.pyglue_random: draws from NumPy's generators made in C++, for the tests and benchmarks.
#include "pyglue/pyglue.hpp"

#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

namespace nb = nanobind;
using pyglue::call;

namespace {

// None means NumPy's global generator. The draws are made on the returned object's stream, and the
// caller has to commit it.
pyglue::random_state open(nb::handle generator) {
    return generator.is_none() ? pyglue::global_random_state() : pyglue::random_state_of(generator);
}

// name is used for the list check only, and the elements are converted without it. An empty list
// gives an empty vector.
std::vector<double> to_floats(nb::handle values, const char* name) {
    std::vector<double> out;
    for (nb::handle value : pyglue::expect_list(values, name)) out.push_back(pyglue::to_float(value));
    return out;
}

// Has the layout of RandomState.get_state(): algorithm name, key words, position, the flag for a
// cached normal, and that normal. The flag is turned into an int because NumPy reports 0 or 1
// there.
nb::tuple state_tuple(const native::mt19937& stream) {
    nb::list key;
    for (std::uint32_t word : stream.key()) key.append(nb::int_(word));
    return nb::make_tuple("MT19937", key, stream.pos(), int(stream.has_gauss()), stream.gauss());
}

/// `count` draws of one kind, as the RandomState method of that name makes them one call at a time.
nb::object draw(const call& a) {
    // The arguments are converted before the generator is opened, so one of the wrong type raises
    // before any stream exists.
    const std::string kind = pyglue::to_string(a[0], "kind");
    const std::int64_t count = pyglue::to_int(a[1], "count");
    const nb::list args = pyglue::expect_list(a[2], "args");
    // Converted at each use, inside the loops, so with count 0 the number arguments are not looked
    // at and a short args list goes unnoticed.
    auto int_arg = [&](size_t i) { return pyglue::to_int(args[i], "args"); };
    auto float_arg = [&](size_t i) { return pyglue::to_float(args[i]); };

    pyglue::random_state rng = open(a[3]);
    // A reference into rng, so rng must stay alive for as long as stream is used.
    native::mt19937& stream = rng.stream();
    nb::list out;
    if (kind == "random") {
        // A count of zero or less draws nothing and returns an empty list; the loops for the other
        // kinds behave the same.
        for (std::int64_t i = 0; i < count; ++i) out.append(stream.next_double());
    } else if (kind == "randint") {
        for (std::int64_t i = 0; i < count; ++i) out.append(stream.randint(int_arg(0), int_arg(1)));
    } else if (kind == "uniform") {
        for (std::int64_t i = 0; i < count; ++i) out.append(stream.uniform(float_arg(0), float_arg(1)));
    } else if (kind == "standard_normal") {
        for (std::int64_t i = 0; i < count; ++i) out.append(stream.standard_normal());
    } else if (kind == "normal") {
        for (std::int64_t i = 0; i < count; ++i) out.append(stream.normal(float_arg(0), float_arg(1)));
    } else if (kind == "binomial") {
        // The two arguments have different types: the first is read as an integer and the second
        // as a float.
        for (std::int64_t i = 0; i < count; ++i) out.append(stream.binomial(int_arg(0), float_arg(1)));
    } else if (kind == "choice") {
        // Built once, outside the loop, so the weights are converted a single time. This also
        // means that args needs its list of weights even when count is 0.
        const native::weighted_choice choice(to_floats(args[0], "p"));
        for (std::int64_t i = 0; i < count; ++i) out.append(choice(stream));
    } else if (kind == "permutation") {
        // Each pass appends one whole permutation, not a single number.
        for (std::int64_t i = 0; i < count; ++i) out.append(nb::cast(stream.permutation(int_arg(0))));
    } else {
        pyglue::raise(PyExc_ValueError, "unknown kind " + kind);
    }
    // Reached only after every draw has succeeded; an unknown kind or a failed conversion leaves
    // earlier, with no commit.
    rng.commit();
    return out;
}

}  // namespace

// draw and draw_then_fail accept a generator, the two sums work on the global one, and seeded uses
// a stream of its own that has no generator to commit to.
NB_MODULE(pyglue_random, m) {
    pyglue::def(m, "draw", {"kind", "count", {"args", nb::list()}, {"random_state", nb::none()}}, draw,
                "Draw count values of kind from NumPy's global generator or random_state, in C++.");

    pyglue::def(
        m, "draw_then_fail", {"count", {"random_state", nb::none()}},
        [](const call& a) -> nb::object {
            pyglue::random_state rng = open(a[1]);
            // The values are thrown away; the loop exists only to advance the stream, so that
            // there is something left uncommitted when the exception leaves.
            for (std::int64_t i = pyglue::to_int(a[0], "count"); i > 0; --i) rng.stream().next_double();
            pyglue::raise(PyExc_RuntimeError, "failed before commit");
        },
        "Draw count uniforms, then raise RuntimeError without committing.");

    pyglue::def(
        m, "seeded", {"seed", "count"},
        [](const call& a) {
            native::mt19937 stream;
            // A list is seeded as an array of words and anything else as one integer. The two are
            // separate ways of seeding, so a list of one word takes the array path.
            if (PyList_Check(a[0].ptr())) {
                std::vector<std::uint32_t> key;
                for (nb::handle word : nb::borrow<nb::list>(a[0]))
                    key.push_back(static_cast<std::uint32_t>(pyglue::to_int(word, "seed")));
                stream.seed(key);
            } else {
                stream.seed(static_cast<std::uint32_t>(pyglue::to_int(a[0], "seed")));
            }
            nb::list values;
            for (std::int64_t i = pyglue::to_int(a[1], "count"); i > 0; --i) values.append(stream.next_double());
            // values is already filled here, so the state describes the stream after the draws.
            return nb::make_tuple(values, state_tuple(stream));
        },
        "A native stream seeded as RandomState(seed): count uniforms and the state after them.");

    // Throughput: the sum keeps the draws from being optimised away.
    pyglue::def(
        m, "sum_random", {"count"},
        [](const call& a) {
            const std::int64_t count = pyglue::to_int(a[0], "count");
            pyglue::random_state rng = pyglue::global_random_state();
            double sum = 0.0;
            {
                // The argument and the generator are obtained before the lock is released and the
                // commit waits until the block has ended, so the loop itself touches only C++
                // data.
                nb::gil_scoped_release unlocked;
                for (std::int64_t i = 0; i < count; ++i) sum += rng.stream().next_double();
            }
            rng.commit();
            return nb::float_(sum);
        },
        "Sum of count uniforms drawn in C++ from NumPy's global generator.");

    pyglue::def(
        m, "sum_randint", {"high", "count"},
        [](const call& a) {
            const std::int64_t high = pyglue::to_int(a[0], "high"), count = pyglue::to_int(a[1], "count");
            pyglue::random_state rng = pyglue::global_random_state();
            // The sum is a 64-bit integer, so high times count should stay below 2^63: a high of
            // 1000 with 10^9 draws stays under 10^12.
            std::int64_t sum = 0;
            {
                nb::gil_scoped_release unlocked;
                for (std::int64_t i = 0; i < count; ++i) sum += rng.stream().randint(0, high);
            }
            rng.commit();
            return nb::int_(sum);
        },
        "Sum of count randint(0, high) draws made in C++ from NumPy's global generator.");
}
