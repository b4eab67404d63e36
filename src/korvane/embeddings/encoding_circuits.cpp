// korvane.embeddings.encoding_circuits: the ZZ, Pauli and IQP feature maps, each turning one data vector into
// a new core-model circuit whose rotation angles carry the data.
//
// Invariants:
// - The maps are ordinary Python classes whose whole state is their public attributes; every encode reads
//   them afresh, so later assignments govern the next circuits (values assigned so are not checked).
// - encode reaches the private steps (_add_entangling_layer, _get_entangling_pairs, _apply_pauli_rotation,
//   _get_pairs) through attribute lookup on the instance, so overrides and patches take effect.
// - Angles are Python number objects computed in the documented order (2 * phi(x), pi - x, x * y), so integer
//   data give integer angles and NumPy elements NumPy scalars; data are indexed, never converted or copied.
// - Every gate goes through the new circuit's add_gate, in the order the gates are documented.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"

#include "native/gates.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using model::circuit_writer;
using model::new_circuit;
using native::gate_kind;

pyglue::kept<> unified_circuit;  // korvane.core.UnifiedCircuit
pyglue::kept<> identity;         // the data map stored when none is given
pyglue::kept<> pi_object;        // numpy's pi as a float
pyglue::kept<> two;              // the int 2

// ---------------------------------------------------------------- shared steps

nb::object item(nb::handle data, nb::handle i) { return nb::object(data[i]); }
// The multiplication goes through Python's operator with the int on the left, so the operand's
// type decides the result: 3 gives the int 6, 0.5 gives the float 1.0.
nb::object twice(nb::handle v) { return pyglue::multiply(two, v); }

/// ValueError "Data dimension <len> != n_features <n>" unless len(data) == n_features; returns n_features.
nb::object check_dimension(nb::handle self, nb::handle data) {
    nb::object n = self.attr("n_features"_n);
    nb::int_ length(nb::len(data));
    // This runs before a circuit is created, so a mismatch leaves nothing half built. The
    // comparison is Python's own, between the length and whatever object the attribute holds now.
    const bool differ = length.not_equal(n);
    if (differ)
        pyglue::raise(PyExc_ValueError, "Data dimension " + pyglue::str(length) + " != n_features " + pyglue::str(n));
    return n;
}

/// A new circuit on n qubits with H on every qubit.
nb::object hadamard_circuit(nb::handle n) {
    nb::object circuit = new_circuit(unified_circuit, n);
    circuit_writer w(circuit);
    // A count of zero skips the loop and leaves the new circuit without gates.
    for (int64_t q = 0, count = pyglue::to_index(n.ptr()); q < count; ++q) w.one(gate_kind::h, nb::int_(q));
    return circuit;
}

/// The two entries of a pair, unpacked as `i, j = pair` would.
std::pair<nb::object, nb::object> unpack(nb::handle pair) {
    // The size must be known to be exactly 2 before the unchecked PyTuple_GET_ITEM reads below.
    // Those return borrowed references, and nb::borrow takes a reference of its own to each, so
    // the entries outlive t.
    nb::object t = pyglue::tuple_of(pair);
    Py_ssize_t size = PyTuple_GET_SIZE(t.ptr());
    if (size > 2) pyglue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (size < 2)
        pyglue::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(size) + ")");
    return {nb::borrow(PyTuple_GET_ITEM(t.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(t.ptr(), 1))};
}

/// CNOT [i, j], RZ(angle) on j, CNOT [i, j].
void zz_block(circuit_writer& w, nb::handle i, nb::handle j, nb::handle angle) {
    // The first CNOT puts the parity of i and j on qubit j, RZ then gives a phase that depends on
    // that parity, and the second CNOT restores j. The net effect is a rotation about ZZ, diagonal
    // in the computational basis. Without the second CNOT, j would stay entangled with i through
    // the parity.
    w.pair(gate_kind::cnot, i, j);
    w.rotation(gate_kind::rz, j, angle);
    w.pair(gate_kind::cnot, i, j);
}

nb::tuple pair_of(int64_t i, int64_t j) { return nb::make_tuple(nb::int_(i), nb::int_(j)); }

void append_full(nb::list& out, int64_t n) {
    // For n = 3 this gives (0,1), (0,2), (1,2): n(n-1)/2 pairs, smaller index first, which makes
    // it the CNOT control in zz_block.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = i + 1; j < n; ++j) out.append(pair_of(i, j));
}
void append_linear(nb::list& out, int64_t n) {
    // For n = 3 this gives (0,1), (1,2); n of 0 or 1 gives no pair.
    for (int64_t i = 0; i + 1 < n; ++i) out.append(pair_of(i, i + 1));
}

// ---------------------------------------------------------------- ZZFeatureMap

void zz_init(nb::handle self, nb::int_ n_features, nb::int_ reps, nb::str entanglement, nb::handle data_map_func) {
    self.attr("n_features"_n) = n_features;
    self.attr("reps"_n) = reps;
    // Stored without a check: an unknown pattern lets construction succeed and raises only when
    // _get_entangling_pairs runs during an entangling layer.
    self.attr("entanglement"_n) = entanglement;
    // The test is truthiness, not a comparison with None, so any falsy object selects the identity
    // map as well.
    self.attr("data_map_func"_n) = pyglue::to_bool(data_map_func) ? data_map_func : identity.handle();
}

/// phi(value), skipping the call for the identity this module stores.
nb::object apply_map(nb::handle phi, nb::handle value) {
    // The comparison is by object, so a caller's own function that returns its argument is still
    // called.
    if (phi.is(identity.handle())) return nb::borrow(value);
    return phi(value);
}

// Reads reps and n_features once per call, while the data map is looked up again in each
// repetition. An override of _add_entangling_layer that replaces data_map_func therefore affects
// the next repetition's rotations, but one that changes reps does not alter the running loop.
nb::object zz_encode(nb::handle self, nb::handle data) {
    nb::object n = check_dimension(self, data);
    nb::object circuit = hadamard_circuit(n);
    const int64_t reps = pyglue::to_index(self.attr("reps"_n).ptr());
    const int64_t count = pyglue::to_index(n.ptr());
    for (int64_t rep = 0; rep < reps; ++rep) {
        {
            // This writer lives only for the rotation layer; the entangling step receives the
            // circuit itself and makes its own writer, so an override can append gates in any way
            // it likes.
            circuit_writer w(circuit);
            nb::object phi = self.attr("data_map_func"_n);
            for (int64_t i = 0; i < count; ++i) {
                nb::int_ q(i);
                nb::object v = apply_map(phi, item(data, q));
                w.rotation(gate_kind::rz, q, twice(v));
            }
        }
        // With reps = 3, layers follow repetitions 0 and 1 but not 2. With reps = 1 the first test
        // fails (0 < 0), and the second keeps the single repetition from having no entanglement at
        // all. With reps = 0 the loop never runs and only the Hadamards remain.
        if (rep < reps - 1 || reps == 1) self.attr("_add_entangling_layer"_n)(circuit, data);
    }
    return circuit;
}

void zz_add_entangling_layer(nb::handle self, nb::handle circuit, nb::handle data) {
    nb::object pairs = self.attr("_get_entangling_pairs"_n)();
    nb::object phi = self.attr("data_map_func"_n);
    circuit_writer w(circuit);
    for (nb::handle pair : pairs) {
        // Each entry serves twice, as an index into data and as a qubit label, so pairs from an
        // override must be valid for both.
        auto [i, j] = unpack(pair);
        nb::object product =
            pyglue::multiply(pyglue::subtract(pi_object, item(data, i)), pyglue::subtract(pi_object, item(data, j)));
        // The map is applied once to the finished product, not to each entry. With the identity
        // map and both entries 1, the product is (pi - 1)^2, about 4.586, and the RZ angle about
        // 9.173.
        nb::object w_value = apply_map(phi, product);
        zz_block(w, i, j, twice(w_value));
    }
}

nb::list zz_get_entangling_pairs(nb::handle self) {
    const int64_t n = pyglue::to_index(self.attr("n_features"_n).ptr());
    nb::object pattern = self.attr("entanglement"_n);
    nb::list out;
    if (pattern.equal("full"_n.handle())) {
        append_full(out, n);
    } else if (pattern.equal("linear"_n.handle())) {
        append_linear(out, n);
    } else if (pattern.equal("circular"_n.handle())) {
        append_linear(out, n);
        // The closing pair makes a ring: n = 4 gives (0,1), (1,2), (2,3), (3,0). For n = 2 it
        // would be (1,0), joining the same two qubits a second time, so it is added only above 2.
        if (n > 2) out.append(pair_of(n - 1, 0));
    } else {
        pyglue::raise(PyExc_ValueError, "Unknown entanglement: " + pyglue::format(pattern, ""));
    }
    return out;
}

void define_zz_feature_map(nb::module_& m) {
    pyglue::class_builder(m, "ZZFeatureMap")
        .doc(
            "ZZ feature map: a Hadamard layer, then per repetition RZ(2*phi(x_i)) on every qubit, with an\n"
            "entangling layer of CNOT, RZ(2*phi((pi - x_i)(pi - x_j))), CNOT over the pattern's pairs after every\n"
            "repetition but the last (or after the only one). Patterns: 'full', 'linear', 'circular'.")
        .def("__init__",
             {"self",
              "n_features",
              {"reps", nb::int_(2)},
              {"entanglement", nb::str("full")},
              {"data_map_func", nb::none()}},
             zz_init)
        .def("encode", {"self", "data"}, zz_encode, "Encode one data vector as a new circuit on n_features qubits.")
        .def("_add_entangling_layer", {"self", "circuit", "data"}, zz_add_entangling_layer,
             "Append one entangling layer for data to circuit.")
        .def("_get_entangling_pairs", {"self"}, zz_get_entangling_pairs,
             "The (control, target) pairs of the entanglement pattern; ValueError for an unknown pattern.")
        .finish();
}

// ---------------------------------------------------------------- PauliFeatureMap

pyglue::kept<> default_paulis;  // the list the signature shows; never stored on an instance

// Builds a new list on each call, so appending to one map's paulis cannot change another map's or
// the default shown in the signature.
nb::list fresh_default_paulis() {
    nb::list out;
    out.append("Z"_n.handle());
    out.append("ZZ"_n.handle());
    return out;
}

void pauli_init(nb::handle self, nb::int_ n_features, nb::list paulis, nb::int_ reps, nb::str entanglement) {
    self.attr("n_features"_n) = n_features;
    // The default is one object for every call: each map gets a list of its own, a caller's list is kept.
    self.attr("paulis"_n) = paulis.is(default_paulis.handle()) ? fresh_default_paulis() : paulis;
    self.attr("reps"_n) = reps;
    self.attr("entanglement"_n) = entanglement;
}

// Every repetition applies all strings, the last one included, unlike ZZFeatureMap. With 3
// features and the defaults, each repetition adds 3 RZ and 2 pairs of 3 gates, so the circuit has
// 3 + 2 * 9 = 21 gates.
nb::object pauli_encode(nb::handle self, nb::handle data) {
    nb::object n = check_dimension(self, data);
    nb::object circuit = hadamard_circuit(n);
    const int64_t reps = pyglue::to_index(self.attr("reps"_n).ptr());
    for (int64_t rep = 0; rep < reps; ++rep) {
        // Fetched anew per repetition, so a list assigned by an override during one repetition is
        // used from the next.
        nb::object paulis = self.attr("paulis"_n);
        for (nb::handle p : paulis) self.attr("_apply_pauli_rotation"_n)(circuit, p, data);
    }
    return circuit;
}

void pauli_apply_rotation(nb::handle self, nb::handle circuit, nb::str pauli, nb::handle data) {
    // Left unassigned because only the single-qubit branches reach its use at the end; the 'ZZ'
    // and unknown branches return first.
    gate_kind k;
    if (pauli.equal("Z"_n.handle())) {
        k = gate_kind::rz;
    } else if (pauli.equal("ZZ"_n.handle())) {
        nb::object pairs = self.attr("_get_pairs"_n)();
        circuit_writer w(circuit);
        for (nb::handle pair : pairs) {
            auto [i, j] = unpack(pair);
            // The entries are multiplied as they are, with no pi offset and no data map: 2 and 3
            // give the angle 12.
            zz_block(w, i, j, twice(pyglue::multiply(item(data, i), item(data, j))));
        }
        return;
    } else if (pauli.equal("Y"_n.handle())) {
        k = gate_kind::ry;
    } else if (pauli.equal("X"_n.handle())) {
        k = gate_kind::rx;
    } else {
        return;
    }
    // The count comes from the attribute, not from data or the circuit. Called directly, this
    // method makes no dimension check, so data and circuit must both cover n_features entries.
    const int64_t n = pyglue::to_index(self.attr("n_features"_n).ptr());
    circuit_writer w(circuit);
    for (int64_t i = 0; i < n; ++i) {
        nb::int_ q(i);
        w.rotation(k, q, twice(item(data, q)));
    }
}

nb::list pauli_get_pairs(nb::handle self) {
    const int64_t n = pyglue::to_index(self.attr("n_features"_n).ptr());
    nb::object pattern = self.attr("entanglement"_n);
    nb::list out;
    if (pattern.equal("linear"_n.handle()))
        append_linear(out, n);
    else if (pattern.equal("full"_n.handle()))
        append_full(out, n);
    return out;
}

void define_pauli_feature_map(nb::module_& m) {
    // Must be set before the class is built: the signature below takes this very object as its
    // default, and pauli_init recognises an omitted argument by comparing against it.
    default_paulis = fresh_default_paulis();
    pyglue::class_builder(m, "PauliFeatureMap")
        .doc(
            "Pauli feature map: a Hadamard layer, then per repetition one layer per Pauli string: 'Z', 'Y', 'X'\n"
            "rotate every qubit by 2*x_i, 'ZZ' puts CNOT, RZ(2*(x_i*x_j)), CNOT on each pair of the pattern\n"
            "('linear' or 'full'; any other pattern, 'circular' included, gives no pairs). Other strings add\n"
            "nothing. A paulis list given by the caller is kept, not copied; left out, each map gets a new\n"
            "['Z', 'ZZ'].")
        .def("__init__",
             {"self",
              "n_features",
              {"paulis", default_paulis.get()},
              {"reps", nb::int_(2)},
              {"entanglement", nb::str("linear")}},
             pauli_init)
        .def("encode", {"self", "data"}, pauli_encode, "Encode one data vector as a new circuit on n_features qubits.")
        .def("_apply_pauli_rotation", {"self", "circuit", "pauli", "data"}, pauli_apply_rotation,
             "Append the gates of one Pauli string to circuit.")
        .def("_get_pairs", {"self"}, pauli_get_pairs, "The qubit pairs of the entanglement pattern.")
        .finish();
}

// ---------------------------------------------------------------- IQPFeatureMap

void iqp_init(nb::handle self, nb::int_ n_features, nb::int_ reps) {
    self.attr("n_features"_n) = n_features;
    self.attr("reps"_n) = reps;
}

// One writer serves the whole circuit, since no step here goes through an overridable method. With
// 3 features and reps = 2, each repetition adds 3 RZ and 3 pairs of 5 gates, so the total is 3 + 2
// * 18 + 3 = 42 gates.
nb::object iqp_encode(nb::handle self, nb::handle data) {
    nb::object n_object = check_dimension(self, data);
    nb::object circuit = hadamard_circuit(n_object);
    const int64_t n = pyglue::to_index(n_object.ptr());
    const int64_t reps = pyglue::to_index(self.attr("reps"_n).ptr());
    circuit_writer w(circuit);
    for (int64_t rep = 0; rep < reps; ++rep) {
        for (int64_t i = 0; i < n; ++i) {
            nb::int_ q(i);
            w.rotation(gate_kind::rz, q, twice(item(data, q)));
        }
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j) {
                nb::int_ qi(i), qj(j);
                // The Hadamards around the block turn its Z on j into X, so the pair rotates about
                // Z on i and X on j. Such blocks need not commute when they share a qubit, as
                // (0,1) and (1,2) do, so the pair order affects the state.
                w.one(gate_kind::h, qj);
                zz_block(w, qi, qj, twice(pyglue::multiply(item(data, qi), item(data, qj))));
                w.one(gate_kind::h, qj);
            }
    }
    // Placed after the repetition loop, so it is applied once whatever reps is. With reps = 0 it
    // directly follows the opening layer and the two cancel, leaving the initial state.
    for (int64_t q = 0; q < n; ++q) w.one(gate_kind::h, nb::int_(q));
    return circuit;
}

void define_iqp_feature_map(nb::module_& m) {
    pyglue::class_builder(m, "IQPFeatureMap")
        .doc(
            "IQP feature map: a Hadamard layer, then per repetition RZ(2*x_i) on every qubit and for every pair\n"
            "i < j the block H(j), CNOT, RZ(2*(x_i*x_j)), CNOT, H(j); then a closing Hadamard layer.")
        .def("__init__", {"self", "n_features", {"reps", nb::int_(2)}}, iqp_init)
        .def("encode", {"self", "data"}, iqp_encode, "Encode one data vector as a new circuit on n_features qubits.")
        .finish();
}

void define_constants() {
    // A real Python function rather than a null marker, so data_map_func always holds something
    // callable after construction, and apply_map can recognise it by identity.
    identity =
        pyglue::function("identity", {"x"}, [](nb::handle x) { return nb::borrow(x); }, "The identity data map.");
    // Held as a Python object so that pi - x goes through Python's subtraction and x's own type
    // takes part in it.
    pi_object = nb::float_(M_PI);
    two = nb::int_(2);
}

}  // namespace

NB_MODULE(encoding_circuits, m) {
    m.doc() = "Feature maps: ZZFeatureMap, PauliFeatureMap and IQPFeatureMap.";
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    m.attr("np"_n) = pyglue::import("numpy");
    // Fills the shared objects that the encode methods read; zz_init also needs identity, so this
    // has to happen before a map can be constructed.
    define_constants();
    define_zz_feature_map(m);
    define_pauli_feature_map(m);
    define_iqp_feature_map(m);
}
