// pyglue/numpy_random.hpp: NumPy's legacy random generators drawn from in C++.
//
// Many draws that belong to NumPy's global generator (or to a given `numpy.random.RandomState`) are
// made on a native copy of its MT19937 stream: the state is read once, the draws are made in C++, and
// `commit()` writes the advanced state back, so NumPy continues exactly as if it had made the same calls
// itself. Without `commit()` (an exception on the way, say) NumPy's state is left as it was.
//
//     pyglue::random_state rng = pyglue::global_random_state();
//     {
//         nb::gil_scoped_release unlocked;
//         for (auto& u : uniforms) u = rng.stream().next_double();
//     }
//     rng.commit();
//
// The object holds the generator's lock from construction to destruction, so NumPy draws from other
// threads wait instead of being overwritten by the commit; it must not be used across a NumPy draw on
// its own thread. Construction, `commit()` and destruction need the GIL; the draws do not.
//
// Reading and writing cost about 45 microseconds together, most of it NumPy's `get_state` copying the key
// word by word: the price of some 150 NumPy scalar draws. A handful of draws is cheaper through NumPy;
// past that, a draw here costs about 2 ns per 32-bit word (4 ns per uniform).
#pragma once

#include "pyglue/export.hpp"

#include "native/mt19937.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

class random_state {
public:
    random_state(const random_state&) = delete;
    random_state& operator=(const random_state&) = delete;
    ~random_state();

    /// The native stream, loaded with the generator's state at construction.
    native::mt19937& stream() { return stream_; }

    /// Writes the stream's state (key, position and cached normal) back into the generator.
    void commit();

private:
    friend random_state global_random_state();
    friend random_state random_state_of(nb::handle, const char*);
    explicit random_state(nb::handle generator);

    nb::object generator_;  ///< the numpy.random.RandomState
    nb::object lock_;       ///< its bit generator's lock, held while this object lives
    native::mt19937 stream_;
};

/// The generator behind `numpy.random.seed`, `numpy.random.random`, `numpy.random.randint`, ...
/// Raises ValueError when `numpy.random.set_bit_generator` installed a generator other than MT19937.
random_state global_random_state();

/// An explicit `numpy.random.RandomState`; anything else raises the argument TypeError naming `name`.
random_state random_state_of(nb::handle generator, const char* name = "random_state");

}  // namespace pyglue
