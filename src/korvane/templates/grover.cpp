// korvane.templates.grover: Grover-search circuits on the core circuit model.
//
// Invariants:
// - Builders create `UnifiedCircuit(n_qubits=n)`; every gate goes through the circuit's own add_gate.
// - `_apply_diffusion`, `_apply_multi_controlled_z`, `create_oracle_from_bitstring` and `grover_circuit` are
//   looked up in this module at call time and called positionally, so replacements take effect.
// - The diffusion and the oracles read the width from `circuit.n_qubits`; grover_circuit's H layer uses its
//   own argument.
// - The default iteration count depends on the width alone, never on the number of marked states.
#include "pyglue/pyglue.hpp"
#include "model/circuit_writer.hpp"
#include "korvane/templates/amplification.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using korvane::templates::all_qubits;
using korvane::templates::default_iterations;
using korvane::templates::layer;
using native::gate_kind;

// Builds Grover-search circuits: a uniform superposition, then rounds that flip the sign of marked
// states and reflect about the superposition. An oracle is a callable that appends gates to the
// circuit it is given; here one can be made from a bit string, and the search over a list chains
// such oracles into one and hands it to the general builder. Steps call each other through
// this_module, so the module initialiser has to bind it and fill unified_circuit before any of
// them runs.
pyglue::module_ref this_module;
pyglue::kept<> unified_circuit;

nb::object grover_circuit(nb::int_ n_qubits, nb::handle oracle, std::optional<int64_t> n_iterations) {
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    // For n = 3 the default is trunc(pi/4 * 2.83) = trunc(2.22) = 2. An explicit 0 leaves just the
    // H layer.
    const int64_t r = n_iterations ? *n_iterations : default_iterations(n);
    nb::object circuit = model::new_circuit(unified_circuit, n_qubits);
    model::circuit_writer w(circuit);
    layer(w, gate_kind::h, n);
    korvane::templates::repeat_iterations(circuit, r, [&](int64_t) {
        oracle(circuit);
        this_module.attr("_apply_diffusion"_n)(circuit);
    });
    return circuit;
}

// The H layer takes the uniform state to |0...0> and the X layer takes that to |1...1>, the one
// state whose sign the multi-controlled Z flips. The closing layers undo the opening ones, so they
// must run in reverse, X before H.
void apply_diffusion(nb::handle circuit) {
    const int64_t n = model::circuit_width(circuit);
    model::circuit_writer w(circuit);
    layer(w, gate_kind::h, n);
    layer(w, gate_kind::x, n);
    this_module.attr("_apply_multi_controlled_z"_n)(circuit, all_qubits(n));
    layer(w, gate_kind::x, n);
    layer(w, gate_kind::h, n);
}

nb::object grover_diffusion(nb::int_ n_qubits) {
    nb::object circuit = model::new_circuit(unified_circuit, n_qubits);
    this_module.attr("_apply_diffusion"_n)(circuit);
    return circuit;
}

/// X on every qubit whose character is "0".
void flip_zeros(model::circuit_writer& w, const std::u32string& bits) {
    // The position in the string is the qubit number: "010" puts X on qubits 0 and 2. X is its own
    // inverse, so a second call with the same bits undoes the first.
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == U'0') w.one(gate_kind::x, nb::int_(i));
}

// For "101" on three qubits, X on qubit 1 turns the marked state into 111, the Z flips its sign,
// and the second X restores 101. Every other state misses 111 and keeps its sign.
void apply_bitstring_oracle(const nb::str& bitstring, nb::handle circuit) {
    nb::object n = circuit.attr("n_qubits"_n);
    const size_t length = nb::len(bitstring);
    // Tested before any gate is added, so a mismatch leaves the circuit as it was.
    if (!nb::int_(length).equal(n))
        pyglue::raise(PyExc_ValueError,
                      "Bitstring length " + std::to_string(length) + " != n_qubits " + pyglue::str(n));
    std::u32string bits;
    // Iterating a Python string yields one-character strings, so index 0 is the whole character;
    // 32-bit storage holds any code point and keeps one entry per qubit.
    for (nb::handle ch : bitstring) bits.push_back(PyUnicode_READ_CHAR(ch.ptr(), 0));
    model::circuit_writer w(circuit);
    flip_zeros(w, bits);
    this_module.attr("_apply_multi_controlled_z"_n)(circuit, all_qubits(pyglue::to_int(n, "n_qubits")));
    flip_zeros(w, bits);
}

// The string is captured by value, which keeps it alive as long as the returned oracle. Its length
// is checked only when that oracle runs, since the width is unknown until then.
nb::object create_oracle_from_bitstring(nb::str bitstring) {
    return pyglue::function(
        "oracle", {"circuit"}, [bitstring](nb::handle circuit) { apply_bitstring_oracle(bitstring, circuit); },
        "Flips the sign of the basis state the bit string marks (character i is qubit i; \"0\" is 0, any other "
        "character 1): X where the character is \"0\", the multi-controlled Z on every qubit, the same X again. "
        "ValueError when the length differs from circuit.n_qubits.",
        pyglue::plain, "korvane.templates.grover");
}

nb::object grover_search(nb::int_ n_qubits, nb::handle marked_states, std::optional<nb::int_> n_iterations) {
    nb::list states = pyglue::expect_list(marked_states, "marked_states");
    // Capturing the list copies a reference, not its elements, so the oracle keeps it alive after
    // this function returns.
    auto multi_oracle = [states](nb::handle circuit) {
        nb::object create = this_module.attr("create_oracle_from_bitstring"_n);
        // Oracles are built afresh in each round: three states over two rounds make six. The
        // length is read again at every step, so the index stays in range if the list changes
        // meanwhile. An empty list adds no gates.
        for (size_t i = 0; i < nb::len(states); ++i) create(states[i])(circuit);
    };
    nb::object oracle = pyglue::function("multi_oracle", {"circuit"}, multi_oracle,
                                         "Applies the oracle of every marked state, in list order.", pyglue::plain,
                                         "korvane.templates.grover");
    // An absent count is passed on as None, leaving the default to grover_circuit.
    nb::object iterations = n_iterations ? nb::object(*n_iterations) : nb::none();
    return this_module.attr("grover_circuit"_n)(n_qubits, oracle, iterations);
}

void define_grover(nb::module_& m) {
    pyglue::def(m, "grover_circuit", {"n_qubits", "oracle", {"n_iterations", nb::none()}}, grover_circuit,
                "H on every qubit, then n_iterations times oracle(circuit) and the diffusion. The default count is "
                "max(1, trunc(pi/4 * sqrt(2**n))), from the width alone.");
    pyglue::def(m, "grover_diffusion", {"n_qubits"}, grover_diffusion,
                "The diffusion operator alone: 2|s><s| - I up to the global phase -1.");
    pyglue::def(m, "create_oracle_from_bitstring", {"bitstring"}, create_oracle_from_bitstring,
                "The phase oracle of one basis state: a function oracle(circuit). Only the character \"0\" is "
                "looked at, so a typo counts as 1.");
    pyglue::def(m, "grover_search", {"n_qubits", "marked_states", {"n_iterations", nb::none()}}, grover_search,
                "Grover search for a list of bit strings, read at each oracle call. The default count ignores the "
                "number M of marked states: with M > 1 pass n_iterations = floor(pi/4 * sqrt(2**n / M)). A "
                "state listed twice cancels.");
    // Must keep the name that grover_circuit and grover_diffusion look up.
    pyglue::def(m, "_apply_diffusion", {"circuit"}, apply_diffusion,
                "Appends H and X layers, the multi-controlled Z on every qubit, X and H layers.");
}

}  // namespace

NB_MODULE(grover, m) {
    m.doc() = "Grover search circuits.";
    this_module.bind(m);
    pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    // Supplies the `_apply_multi_controlled_z` that the diffusion and the bit-string oracles look
    // up in this module.
    korvane::templates::define_multi_controlled(m, this_module);
    define_grover(m);
}
