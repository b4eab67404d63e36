// korvane.embeddings.basis_embedding: classical bits as a computational basis state, entry i (or binary digit
// i of an integer, the most significant first) on qubit i.
//
// Invariants:
// - encode converts the data with numpy.array(data, dtype=int) and puts X on the qubits whose entry is 1.
// - encode_integer checks the range by bit length, so no power of two is ever formed, and reaches encode
//   through the instance; the module functions read BasisEncoding from this module at call time.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"

#include "native/gates.hpp"

#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using model::circuit_writer;
using model::new_circuit;
using native::gate_kind;

pyglue::kept<> unified_circuit;  // korvane.core.UnifiedCircuit
pyglue::kept<> array_fn;         // numpy.array
pyglue::module_ref this_module;  // BasisEncoding is read here at call time

// ---------------------------------------------------------------- BasisEncoding

nb::object basis_encode_data(nb::handle, nb::handle data) {
    nb::dict kw;
    kw["dtype"_n] = nb::borrow((PyObject*) &PyLong_Type);
    nb::object bits = array_fn(data, **kw);
    const size_t n = nb::len(bits);
    nb::object circuit = new_circuit(unified_circuit, nb::int_(n));
    circuit_writer w(circuit);
    nb::int_ one(1);
    for (size_t q = 0; q < n; ++q) {
        nb::object entry = bits[nb::int_(q)];
        const bool set = entry.equal(one);
        if (set) w.one(gate_kind::x, nb::int_(q));
    }
    return circuit;
}

nb::object basis_encode_integer_method(nb::handle self, nb::int_ value, nb::int_ n_qubits) {
    if (pyglue::less(value, nb::int_(0))) pyglue::raise(PyExc_ValueError, "Value must be non-negative");
    // value >= 2**n_qubits, decided by bit length: for n_qubits < 0 every value above 0 is too large.
    nb::object length = value.attr("bit_length"_n)();
    const bool too_large = pyglue::greater(length, n_qubits);
    if (too_large && pyglue::greater(value, nb::int_(0)))
        pyglue::raise(PyExc_ValueError,
                      "Value " + pyglue::str(value) + " too large for " + pyglue::str(n_qubits) + " qubits");
    const std::string spec = "0" + pyglue::str(n_qubits) + "b";
    const std::string digits = pyglue::format(value, spec.c_str());
    nb::list out;
    for (char c : digits) out.append(nb::int_(c - '0'));
    return self.attr("encode"_n)(array_fn(out));
}

void define_basis_encoding(nb::module_& m) {
    pyglue::class_builder(m, "BasisEncoding")
        .doc(
            "Basis encoding: X on every qubit whose entry is 1 (entries converted with numpy.array(data,\n"
            "dtype=int), so fractions truncate and values other than 1 add nothing); integers as binary digits,\n"
            "the most significant on qubit 0. encode_integer(0, 0) gives one qubit (0 has one binary digit).")
        .def("__init__", {"self"}, [](nb::handle) {})
        .def("encode", {"self", "data"}, basis_encode_data, "A new circuit on len(data) qubits.")
        .def("encode_integer", {"self", "value", "n_qubits"}, basis_encode_integer_method,
             "The binary digits of a non-negative value on n_qubits qubits; ValueError when it does not fit.")
        .finish();
}

// ---------------------------------------------------------------- module functions

nb::object new_encoder() { return this_module.attr("BasisEncoding"_n)(); }

void define_functions(nb::module_& m) {
    pyglue::def(
        m, "basis_encode", {"data"}, [](nb::handle data) { return new_encoder().attr("encode"_n)(data); },
        "BasisEncoding().encode(data).");
    pyglue::def(
        m, "basis_encode_integer", {"value", "n_qubits"},
        [](nb::int_ value, nb::int_ n_qubits) { return new_encoder().attr("encode_integer"_n)(value, n_qubits); },
        "BasisEncoding().encode_integer(value, n_qubits).");
}

}  // namespace

NB_MODULE(basis_embedding, m) {
    m.doc() = "Basis embedding: BasisEncoding, basis_encode and basis_encode_integer.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    nb::object np = pyglue::import("numpy");
    m.attr("np"_n) = np;
    array_fn = np.attr("array"_n);
    define_basis_encoding(m);
    define_functions(m);
}
