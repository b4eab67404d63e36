// korvane.layers.quantum_core.circuit_regularizers: quantum dropout and entanglement sparsification of circuits.
//
// Invariants:
// - QuantumCircuit is this module's own record (n_qubits, gates, measurement_bases, metadata, deep copy()); the
//   passes reach a circuit only through those, so any object offering them is accepted.
// - No pass writes its input: training passes return a new record whose gates are the input's own gate objects;
//   inference returns the input itself, untouched and without a draw.
// - Draws are NumPy's own calls on its global generator, in a fixed order: choice(n, size, replace=False) for
//   qubits, one random() per multi-qubit gate that survives the qubit test, choice(count, ...) for the bases
//   (their positions, so the kept labels are the caller's own objects), then choice(n_entangling, ...) for the
//   sparsification.
// - Rates, penalties and the hooks (_apply_qubit_dropout, _apply_gate_dropout, _apply_basis_dropout,
//   _get_gate_qubits, _is_two_qubit_gate, _sparsify_entanglement, dropout.apply_dropout) are read from the
//   instance at each call. Counts truncate as Python's int() does (its errors for NaN and infinities).
// - Sparsification puts every single-qubit gate first, then the kept entangling gates: the result is a
//   different circuit, not the input with gates removed in place.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

// Randomly thins a circuit for training and hands it back unchanged otherwise. Regularization
// first runs the dropout object, which removes qubits' gates, then multi-qubit gates, then
// measurement bases; a positive entanglement penalty then draws again among the multi-qubit gates
// that are left. The steps call one another through the Python instance, so a subclass can replace
// any of them. All draws share NumPy's global generator, so adding, skipping or reordering one
// changes every later result for the same seed. These handles are filled when the module loads.
pyglue::kept<> choice, random_draw, deepcopy;
pyglue::module_ref this_module;
pyglue::logger log("korvane.layers.quantum_core.circuit_regularizers");

/// A count that is positive and below `limit`, or -1.
int64_t count_below(const nb::int_& count, int64_t limit) {
    // Zero and anything at or above the limit both become -1, which callers read as dropping
    // nothing. With a limit of 4, a count of 3 is kept while 0 and 4 give -1. Saturation lets a
    // huge Python integer be compared without overflow.
    const int64_t v = pyglue::saturated(count);
    return v > 0 && v < limit ? v : -1;
}

double setting(nb::handle self, const pyglue::name& attr) { return pyglue::to_float(self.attr(attr), attr.c_str()); }

/// circuit.metadata.copy() with `entries` written in order.
using metadata_entries = std::initializer_list<std::pair<const pyglue::name*, nb::object>>;

nb::object annotated_metadata(nb::handle circuit, metadata_entries entries) {
    // The entries go into a copy, so the input's dictionary is not written. Existing keys survive
    // unless an entry has the same name, which is how the dropout counts remain after
    // sparsification adds its own.
    nb::object metadata = nb::object(circuit.attr("metadata"_n)).attr("copy"_n)();
    for (const auto& [key, value] : entries) metadata[key->handle()] = value;
    return metadata;
}

// ------------------------------------------------------------------ QuantumCircuit

void define_quantum_circuit(nb::module_& m) {
    // The copy method is deep, so it duplicates the gate objects too. The passes then put lists of
    // the input's own gates in place of the duplicated ones.
    pyglue::record_builder(m, "QuantumCircuit")
        .doc("Minimal circuit record of the regularizers: qubit count, gate items, measurement bases, metadata")
        .fields({{"n_qubits", "int"},
                 {"gates", "List[Any]"},
                 {"measurement_bases", "List[str]"},
                 {"metadata", "Dict[str, Any]"}})
        .def(
            "copy", {"self"}, [](nb::handle self) { return deepcopy(self); }, "A deep copy of the whole record")
        .finish();
}

// ------------------------------------------------------------------ gate qubits (both classes)

/// A gate's qubit list: its `qubits` (a list or None, itself), [target], the element at index 1 of a list or
/// tuple of two or more (a list or tuple there gives a new list of its elements), or [].
nb::object gate_qubits(nb::handle, nb::handle gate) {
    // The order of these tests decides when a gate fits several forms: a qubits attribute wins
    // over target, and both win over position. A tuple in qubits is refused, since only a list or
    // None is accepted there.
    if (nb::object qubits = pyglue::find_attr(gate, "qubits"_n); qubits.is_valid()) {
        if (!qubits.is_none() && !PyList_Check(qubits.ptr())) pyglue::raise_arg_type("qubits", "list", qubits);
        return qubits;
    }
    if (nb::object target = pyglue::find_attr(gate, "target"_n); target.is_valid()) {
        nb::list one;
        one.append(target);
        return one;
    }
    // In this form the operands sit at index 1: ('CNOT', [0, 1]) gives [0, 1], and ('H', 0) gives
    // [0]. Elements after the second are ignored.
    if ((PyList_Check(gate.ptr()) || PyTuple_Check(gate.ptr())) && PySequence_Size(gate.ptr()) >= 2) {
        nb::object second = pyglue::item(gate, 1);
        if (PyList_Check(second.ptr()) || PyTuple_Check(second.ptr())) return pyglue::list_of(second);
        nb::list one;
        one.append(second);
        return one;
    }
    // A gate of unknown form yields no qubits. It then touches no dropped qubit and counts as a
    // non-entangling gate, so both passes keep it.
    return nb::list();
}

// ------------------------------------------------------------------ QuantumDropout

void dropout_init(nb::handle self, double qubit_rate, double basis_rate, double gate_rate) {
    const std::pair<const pyglue::name*, double> rates[] = {{&"qubit_dropout_rate"_n, qubit_rate},
                                                            {&"basis_dropout_rate"_n, basis_rate},
                                                            {&"gate_dropout_rate"_n, gate_rate}};
    // All rates are checked before the first is stored, so a refused call sets none of them. The
    // condition is written as a negated range test so that NaN, which fails every comparison, is
    // refused as well.
    for (const auto& [attr, rate] : rates)
        if (!(rate >= 0.0 && rate <= 1.0))
            pyglue::raise(PyExc_ValueError,
                          std::string(attr->c_str()) + " must be in [0, 1], got " + pyglue::float_repr(rate));
    for (const auto& [attr, rate] : rates) self.attr(*attr) = rate;
    if (log.enabled(pyglue::logger::INFO))
        log.info("Initialized QuantumDropout: qubit=" + pyglue::float_repr(qubit_rate) +
                 ", basis=" + pyglue::float_repr(basis_rate) + ", gate=" + pyglue::float_repr(gate_rate));
}

nb::object apply_dropout(nb::handle self, nb::handle circuit, bool training) {
    if (!training) return nb::borrow(circuit);
    // The copy supplies everything the pass does not replace, including n_qubits. Qubits are not
    // renumbered: a four-qubit circuit that loses one still reports four, and its remaining gates
    // keep their indices.
    nb::object dropped = circuit.attr("copy"_n)();
    // Qubits must be drawn before gates, because the gate step needs the dropped set and takes
    // random numbers only for gates that survive it.
    nb::object qubits = self.attr("_apply_qubit_dropout"_n)(circuit.attr("n_qubits"_n));
    nb::object active = qubits[0], dropped_qubits = qubits[1];
    nb::object gates = circuit.attr("gates"_n);
    // The gates are taken from the input rather than from the deep copy, so the kept entries are
    // the caller's own objects.
    nb::object kept_gates = self.attr("_apply_gate_dropout"_n)(gates, dropped_qubits);
    dropped.attr("gates"_n) = kept_gates;
    nb::object bases = circuit.attr("measurement_bases"_n);
    nb::object kept_bases = self.attr("_apply_basis_dropout"_n)(bases);
    dropped.attr("measurement_bases"_n) = kept_bases;
    const size_t before = nb::len(gates), after = nb::len(kept_gates);
    // The metadata starts from the input's dictionary, and the gate counts compare the list before
    // the pass with the list after both gate tests.
    dropped.attr("metadata"_n) = annotated_metadata(circuit, {{&"quantum_dropout_applied"_n, nb::bool_(true)},
                                                              {&"qubits_dropped"_n, nb::int_(nb::len(dropped_qubits))},
                                                              {&"gates_before"_n, nb::int_(before)},
                                                              {&"gates_after"_n, nb::int_(after)}});
    if (log.enabled(pyglue::logger::DEBUG))
        log.debug("Applied quantum dropout: qubits: " + pyglue::str(circuit.attr("n_qubits"_n)) + " → " +
                  std::to_string(nb::len(active)) + ", gates: " + std::to_string(before) + " → " +
                  std::to_string(after) + ", bases: " + std::to_string(nb::len(bases)) + " → " +
                  std::to_string(nb::len(kept_bases)));
    return dropped;
}

nb::tuple apply_qubit_dropout(nb::handle self, int64_t n_qubits) {
    nb::set active, dropped;
    for (int64_t q = 0; q < n_qubits; ++q) active.add(nb::int_(q));
    const double product = double(n_qubits) * setting(self, "qubit_dropout_rate"_n);
    // The product is truncated, so small circuits often lose nothing: 4 qubits at 0.1 give 0 and
    // no draw, while 10 at 0.1 give 1. A rate of 1.0 reaches the full count and also drops none,
    // so at least one qubit stays active.
    if (const int64_t n_drop = count_below(pyglue::int_of(product), n_qubits); n_drop > 0) {
        nb::object drawn = choice(n_qubits, "size"_a = n_drop, "replace"_a = false);
        // The drawn values are NumPy integers. They hash and compare like Python integers, so they
        // remove the matching entries from the active set and later match a gate's own qubit
        // numbers.
        for (nb::handle q : drawn) {
            dropped.add(q);
            active.discard(q);
        }
    }
    return nb::make_tuple(active, dropped);
}

bool touches(nb::handle qubits, nb::handle dropped) {
    // One dropped qubit is enough to remove a gate, so a two-qubit gate goes even when its other
    // qubit is active. An empty list touches nothing.
    for (nb::handle q : qubits) {
        if (pyglue::contains(dropped, q)) return true;
    }
    return false;
}

nb::list apply_gate_dropout(nb::handle self, nb::list gates, nb::handle dropped_qubits) {
    // The check is for an exact set, so an override of _apply_qubit_dropout must return one; a
    // frozenset or a set subclass is refused.
    if (!PySet_CheckExact(dropped_qubits.ptr())) pyglue::raise_arg_type("dropped_qubits", "set", dropped_qubits);
    const double rate = setting(self, "gate_dropout_rate"_n);
    nb::object qubits_of = self.attr("_get_gate_qubits"_n), two_qubit = self.attr("_is_two_qubit_gate"_n);
    nb::list kept;
    for (nb::handle gate : gates) {
        if (touches(qubits_of(gate), dropped_qubits)) continue;
        // The order of the two conditions matters: a single-qubit gate takes no random number.
        // Draws lie in [0, 1), so a rate of 0 removes no gate here and a rate of 1 removes every
        // multi-qubit gate.
        if (pyglue::to_bool(two_qubit(gate)) && pyglue::to_float(random_draw()) < rate) continue;
        kept.append(gate);
    }
    return kept;
}

nb::list apply_basis_dropout(nb::handle self, nb::list bases) {
    const size_t count = nb::len(bases);
    // A list of one or none is returned as the same object without a draw, so dropout cannot
    // remove the last basis.
    if (count <= 1) return bases;
    const double product = double(count) * setting(self, "basis_dropout_rate"_n);
    const int64_t n_drop = count_below(pyglue::int_of(product), int64_t(count));
    if (n_drop <= 0) return bases;
    // The draw selects the bases to keep, not those to drop. Five bases at 0.2 lose int(1.0) = 1,
    // so four distinct positions are drawn, and the result follows the draw order instead of the
    // input order.
    nb::object positions = choice(count, "size"_a = int64_t(count) - n_drop, "replace"_a = false);
    nb::list kept;
    for (nb::handle p : positions) kept.append(bases[pyglue::to_index(p.ptr())]);
    return kept;
}

bool is_two_qubit_gate(nb::handle self, nb::handle gate) {
    // Despite the name, gates on three or more qubits count too. The qubit list comes through the
    // instance, so overriding _get_gate_qubits changes this answer as well.
    return nb::len(nb::object(self.attr("_get_gate_qubits"_n)(gate))) >= 2;
}

void define_quantum_dropout(nb::module_& m) {
    // The underscore methods are registered along with the public one because apply_dropout and
    // its steps find them by name on the instance. Renaming one here means renaming its lookup as
    // well.
    pyglue::class_builder(m, "QuantumDropout")
        .doc(
            "Quantum dropout: drops random qubits (with their gates), multi-qubit gates and measurement bases\n\n"
            "Applied only in training; draws come from NumPy's global generator.")
        .def("__init__",
             {"self",
              {"qubit_dropout_rate", nb::float_(0.1)},
              {"basis_dropout_rate", nb::float_(0.2)},
              {"gate_dropout_rate", nb::float_(0.1)}},
             dropout_init)
        .def("apply_dropout", {"self", "circuit", {"training", nb::bool_(true)}}, apply_dropout,
             "A thinned copy of circuit in training, the circuit itself otherwise")
        .def("_apply_qubit_dropout", {"self", "n_qubits"}, apply_qubit_dropout,
             "(active_qubits, dropped_qubits): int(n_qubits * rate) qubits dropped when that is in (0, n_qubits)")
        .def("_apply_gate_dropout", {"self", "gates", "dropped_qubits"}, apply_gate_dropout,
             "The gates touching no dropped qubit, each multi-qubit one kept when random() >= gate_dropout_rate")
        .def("_apply_basis_dropout", {"self", "measurement_bases"}, apply_basis_dropout,
             "The bases kept after dropping int(count * basis_dropout_rate) of them, in draw order")
        .def("_get_gate_qubits", {"self", "gate"}, gate_qubits, "A gate item's list of qubit indices")
        .def("_is_two_qubit_gate", {"self", "gate"}, is_two_qubit_gate, "True when the gate acts on two or more qubits")
        .finish();
}

// ------------------------------------------------------------------ QuantumRegularization

void regularization_init(nb::handle self, nb::handle dropout, double entanglement_penalty, double measurement_penalty) {
    // The test is truthiness, not only None, so False, 0 or an object that reports itself empty
    // also selects a default QuantumDropout.
    const bool given = pyglue::to_bool(dropout);
    // A rate given for the dropout object would only fail at the first regularize_circuit.
    if (given && !pyglue::find_attr(dropout, "apply_dropout"_n).is_valid())
        pyglue::raise_arg_type("dropout", "QuantumDropout", dropout);
    // The default is created through the module attribute, so a replacement class assigned in
    // Python is picked up.
    self.attr("dropout"_n) = given ? nb::borrow(dropout) : this_module.attr("QuantumDropout"_n)();
    self.attr("entanglement_penalty"_n) = entanglement_penalty;
    self.attr("measurement_penalty"_n) = measurement_penalty;
    if (log.enabled(pyglue::logger::INFO))
        log.info("Initialized QuantumRegularization: entanglement_penalty=" + pyglue::float_repr(entanglement_penalty));
}

nb::object regularize_circuit(nb::handle self, nb::handle circuit, bool training) {
    if (!training) return nb::borrow(circuit);
    nb::object dropout = self.attr("dropout"_n);
    nb::object result = dropout.attr("apply_dropout"_n)(circuit, "training"_a = true);
    // The penalty is read after dropout has run, and the sparsifier receives the already thinned
    // circuit, so its share is taken of the surviving gates. A penalty of 0 or NaN skips the step
    // and its draw.
    if (setting(self, "entanglement_penalty"_n) > 0.0) result = self.attr("_sparsify_entanglement"_n)(result);
    return result;
}

nb::object sparsify_entanglement(nb::handle self, nb::handle circuit) {
    nb::object qubits_of = self.attr("_get_gate_qubits"_n);
    nb::list singles, entangling;
    // Both lists keep input order, but the positions of single-qubit gates relative to entangling
    // ones are lost from here on.
    for (nb::handle gate : circuit.attr("gates"_n))
        (nb::len(nb::object(qubits_of(gate))) >= 2 ? entangling : singles).append(gate);
    const int64_t n_entangling = int64_t(nb::len(entangling));
    const double penalty = setting(self, "entanglement_penalty"_n);
    // Truncation favours removal: 5 gates at a penalty of 0.3 give int(3.5) = 3 kept, and a single
    // gate at 0.1 gives 0. A penalty well above 1 makes the target negative, as 4 gates at 1.5
    // give -2, and NumPy's choice refuses a negative size.
    nb::int_ target = pyglue::int_of(double(n_entangling) * (1.0 - penalty));
    // This covers a circuit without entangling gates, where 0 >= 0 holds and choice is not asked
    // to draw from an empty range. A negative penalty ends here too. The circuit comes back as the
    // same object, with no sparsification entries in its metadata.
    const bool keeps_all = pyglue::greater_equal(target, nb::int_(n_entangling));
    if (keeps_all) return nb::borrow(circuit);

    nb::object drawn = choice(n_entangling, "size"_a = target, "replace"_a = false);
    nb::list indices = pyglue::list_of(drawn);
    // The indices arrive in random order. Sorting them puts the kept gates back in input order, so
    // a draw of [3, 0] appends gate 0 before gate 3.
    indices.sort();
    // Both names refer to one Python list, so the appends below extend singles as well. It must
    // not be used afterwards as the list of single-qubit gates alone.
    nb::list gates = singles;
    for (nb::handle i : indices) gates.append(entangling[pyglue::to_index(i.ptr())]);

    // The copy is made only once gates are known to be removed. Replacing its list leaves the
    // given circuit intact, which matters when this method is called directly and not on the
    // result of dropout.
    nb::object sparse = circuit.attr("copy"_n)();
    sparse.attr("gates"_n) = gates;
    sparse.attr("metadata"_n) = annotated_metadata(circuit, {{&"entanglement_sparsified"_n, nb::bool_(true)},
                                                             {&"entangling_gates_before"_n, nb::int_(n_entangling)},
                                                             {&"entangling_gates_after"_n, target}});
    if (log.enabled(pyglue::logger::DEBUG))
        log.debug("Sparsified entanglement: " + std::to_string(n_entangling) + " → " + pyglue::str(target) +
                  " gates (" + pyglue::format_float(penalty * 100, ".0f") + "% reduction)");
    return sparse;
}

void define_quantum_regularization(nb::module_& m) {
    pyglue::class_builder(m, "QuantumRegularization")
        .doc(
            "Quantum dropout followed, when entanglement_penalty > 0, by entanglement sparsification\n\n"
            "Sparsification returns a different circuit: all single-qubit gates in input order, then the kept\n"
            "entangling gates in input order. Filter the gate list yourself to thin it in place.\n\n"
            "dropout is a QuantumDropout (anything with apply_dropout); None or another false value gives a\n"
            "new QuantumDropout() with its default rates, and any other value is refused with TypeError.")
        .def("__init__",
             {"self",
              {"dropout", nb::none()},
              {"entanglement_penalty", nb::float_(0.0)},
              {"measurement_penalty", nb::float_(0.0)}},
             regularization_init)
        .def("regularize_circuit", {"self", "circuit", {"training", nb::bool_(true)}}, regularize_circuit,
             "Dropout, then sparsification when the penalty is above 0; the circuit itself when not training")
        .def("_sparsify_entanglement", {"self", "circuit"}, sparsify_entanglement,
             "Keep int(n * (1 - penalty)) of the n entangling gates, drawn at random, after the other gates")
        .def("_get_gate_qubits", {"self", "gate"}, gate_qubits, "A gate item's list of qubit indices")
        .finish();
}

// ------------------------------------------------------------------ apply_circuit_regularizers

nb::object apply_circuit_regularizers(nb::handle circuit, bool training, double qubit_dropout, double basis_dropout,
                                      double gate_dropout, double entanglement_penalty) {
    // A new dropout object is built at every call, so its rates are validated even when training
    // is false and the circuit is returned as it is.
    nb::object dropout = this_module.attr("QuantumDropout"_n)("qubit_dropout_rate"_a = qubit_dropout,
                                                              "basis_dropout_rate"_a = basis_dropout,
                                                              "gate_dropout_rate"_a = gate_dropout);
    nb::object regularization = this_module.attr("QuantumRegularization"_n)(
        "dropout"_a = dropout, "entanglement_penalty"_a = entanglement_penalty);
    return regularization.attr("regularize_circuit"_n)(circuit, "training"_a = training);
}

void define_apply_circuit_regularizers(nb::module_& m) {
    // These defaults repeat the ones in the two class signatures, and nothing ties them together:
    // a change to a default rate there has to be made here too.
    pyglue::def(m, "apply_circuit_regularizers",
                {"circuit",
                 {"training", nb::bool_(true)},
                 {"qubit_dropout", nb::float_(0.1)},
                 {"basis_dropout", nb::float_(0.2)},
                 {"gate_dropout", nb::float_(0.1)},
                 {"entanglement_penalty", nb::float_(0.0)}},
                apply_circuit_regularizers, "Regularize circuit with a fresh QuantumDropout and QuantumRegularization");
}

}  // namespace

NB_MODULE(circuit_regularizers, m) {
    m.doc() = "Quantum dropout and entanglement sparsification of circuits";
    this_module.bind(m);
    // The functions are fetched once at load, so replacing numpy.random.choice later does not
    // affect this module. Seeding with numpy.random.seed still does, because they draw from the
    // same global generator.
    nb::module_ random = nb::module_::import_("numpy.random");
    choice = random.attr("choice"_n);
    random_draw = random.attr("random"_n);
    deepcopy = nb::module_::import_("copy").attr("deepcopy"_n);
    define_quantum_circuit(m);
    define_quantum_dropout(m);
    define_quantum_regularization(m);
    define_apply_circuit_regularizers(m);
}
