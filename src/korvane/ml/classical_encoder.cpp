// korvane.ml.classical_encoder: classical data vectors as backend-interface circuits.
//
// QuantumDataEncoder builds amplitude-, angle- and basis-encoded circuits; QuantumFeatureMap builds the ZZ
// feature map, the first-order map, or falls back to angle encoding. Circuits hold no measurement and are
// handed to the caller; nothing here runs them.
//
// Invariants:
// - Every call makes its own CircuitBuilder, read from this module's globals at call time, and every gate
//   goes through it (hence through `add_gate`); nothing is cached between calls.
// - Encoders and maps call one another through attribute lookup on the instance, so subclass overrides apply.
// - Data vectors are used as given (indexed, measured with len, divided and compared element-wise as their
//   type does), never converted or copied except where a step makes a new array.
// - Every loop is bounded by the register size, so no gate lands outside the register.
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Attributes are looked up on the module at each call, so rebinding CircuitBuilder or
// QuantumDataEncoder there changes the circuits of later calls. Nothing can be built until
// NB_MODULE has bound this reference and imported the builder name.
pyglue::module_ref this_module;  // CircuitBuilder and QuantumDataEncoder are read here at call time
pyglue::kept<> numpy;
pyglue::logger logger("korvane.ml.classical_encoder");

// The register size is passed on as a Python object, so the builder receives the same number
// object that the encoder or map was given.
nb::object builder_for(nb::handle n_qubits) { return this_module.attr("CircuitBuilder"_n)(n_qubits); }

/// CNOT(i, i + 1) for i = 0 ... n - 2.
void cnot_chain(nb::handle builder, int64_t n) {
    // The signed test i + 1 < n adds no gate for n of 0 or 1. For n = 3 the chain is CNOT(0, 1),
    // CNOT(1, 2), and the order matters because each target is the next control.
    nb::object cnot = builder.attr("cnot"_n);
    for (int64_t i = 0; i + 1 < n; ++i) cnot(i, i + 1);
}

/// RY(data[i] * pi) on qubit i for i < min(n, len(data)), then the CNOT chain over all n qubits.
nb::object angle_circuit(nb::handle data, int64_t n, nb::handle n_object) {
    // n and n_object must be the same number: the object sizes the register, while n bounds the
    // loops that place gates in it.
    nb::object builder = builder_for(n_object);
    // Surplus features are ignored and surplus qubits get no RY. With 2 features and n = 4, RY
    // lands on qubits 0 and 1, but the chain still spans all four.
    const int64_t m = std::min(n, int64_t(nb::len(data)));
    nb::object ry = builder.attr("ry"_n);
    nb::float_ pi(std::numbers::pi);
    // The product is Python's, so the element's own type decides its result. A feature of 0.5
    // gives π/2 and 1 gives π.
    for (int64_t i = 0; i < m; ++i) ry(i, nb::object(data[Py_ssize_t(i)]) * pi);
    cnot_chain(builder, n);
    return builder.attr("build"_n)();
}

// ------------------------------------------------------------------ QuantumDataEncoder

void encoder_init(nb::handle self, nb::str encoding_type) { self.attr("encoding_type"_n) = encoding_type; }

// Path of a vector: optional scaling to unit norm, choice of the register size, zero-filling, then
// _build_amplitude_circuit. For [3, 4] the norm is 5, the scaled vector [0.6, 0.8] needs one
// qubit, and that qubit gets RY(2 * arcsin(0.6)), about 1.287.
nb::object amplitude_encode(nb::handle self, nb::object data, bool normalize) {
    if (normalize) {
        nb::object norm = numpy.handle().attr("linalg"_n).attr("norm"_n)(data);
        // A zero norm would divide by zero, so the vector goes on unscaled after a warning. Its
        // entries are then all below the builder's cutoff, which leaves only the CNOT chain. A NaN
        // norm also fails this test and takes the same branch.
        if (pyglue::to_float(norm) > 0.0)
            data = pyglue::true_divide(data, norm);
        else
            logger.warning("Cannot normalize zero vector");
    }
    const size_t length = nb::len(data);
    // ceil(log2(len)) in floating point, as NumPy computes it: an empty vector has no register size.
    const double bits = std::ceil(std::log2(double(length)));
    // log2(0) is minus infinity, and casting that to an integer is undefined in C++, so the check
    // must come before the cast. The exception matches what Python's int() raises for an infinity.
    if (!std::isfinite(bits)) pyglue::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    const int64_t n_qubits = int64_t(bits);
    // Five entries give log2 of about 2.32, hence 3 qubits and 8 slots, three of them filled with
    // zeros. One entry gives 0 qubits and 1 slot.
    const size_t padded = size_t(1) << n_qubits;
    nb::object filled = data;
    // A length that is already a power of two skips NumPy and passes the vector on as it is. The
    // zeros go at the end, so existing entries keep their index and therefore their qubit.
    if (padded > length) {
        nb::object zeros = numpy.handle().attr("zeros"_n)(padded - length);
        filled = numpy.handle().attr("concatenate"_n)(nb::make_tuple(data, zeros));
    }
    return self.attr("_build_amplitude_circuit"_n)(filled, n_qubits);
}

nb::object build_amplitude_circuit(nb::handle, nb::handle amplitudes, nb::int_ n_qubits) {
    nb::object builder = builder_for(n_qubits);
    const int64_t n = pyglue::to_int(n_qubits, "n_qubits");
    // When called directly, the vector may be shorter than the register; the bound keeps the index
    // inside it.
    const int64_t m = std::min(n, int64_t(nb::len(amplitudes)));
    nb::object ry = builder.attr("ry"_n);
    for (int64_t i = 0; i < m; ++i) {
        nb::object amplitude = amplitudes[Py_ssize_t(i)];
        // For a complex entry the absolute value is its modulus, so a real number reaches the
        // arcsine.
        const double a = pyglue::to_float(pyglue::absolute(amplitude));
        // The clamp keeps the arcsine inside its domain: unnormalized data, or rounding just above
        // 1, would otherwise give a NaN angle. An entry of 1 or more gives π. A NaN entry fails
        // the comparison and gets no gate.
        if (a > 1e-10) ry(i, 2.0 * std::asin(std::min(a, 1.0)));
    }
    cnot_chain(builder, n);
    return builder.attr("build"_n)();
}

nb::object angle_encode(nb::handle, nb::handle data, std::optional<nb::int_> n_qubits) {
    // Only None selects one qubit per feature; an explicit 0 is kept as the register size.
    nb::object n_object = n_qubits ? nb::object(*n_qubits) : nb::object(nb::int_(nb::len(data)));
    return angle_circuit(data, pyglue::to_int(n_object, "n_qubits"), n_object);
}

nb::object basis_encode(nb::handle, nb::handle data, double threshold) {
    // The whole vector is compared in one operation, so data must support an element-wise `>` with
    // an indexable result, as a NumPy array does. The test is strict: for [0.2, 0.5, 0.9] and
    // threshold 0.5, only qubit 2 gets an X.
    nb::object above = pyglue::rich_compare(data, nb::float_(threshold), Py_GT);
    const int64_t n = int64_t(nb::len(data));
    nb::object builder = builder_for(nb::int_(n));
    nb::object x = builder.attr("x"_n);
    for (int64_t i = 0; i < n; ++i)
        if (pyglue::to_bool(nb::object(above[Py_ssize_t(i)]))) x(i);
    return builder.attr("build"_n)();
}

nb::object encode(nb::handle self, nb::handle data, std::optional<nb::int_> n_qubits) {
    // The type is read at each call, so assigning encoding_type switches an existing encoder. The
    // amplitude and basis branches ignore n_qubits, since those encodings take the register size
    // from the data, and they run with the default normalize and threshold.
    nb::object kind = self.attr("encoding_type"_n);
    if (kind.equal("amplitude"_n.handle())) return self.attr("amplitude_encode"_n)(data);
    if (kind.equal("angle"_n.handle()))
        return self.attr("angle_encode"_n)(data, n_qubits ? nb::object(*n_qubits) : nb::none());
    if (kind.equal("basis"_n.handle())) return self.attr("basis_encode"_n)(data);
    // The constructor accepts any string, so an unknown type first shows up here.
    pyglue::raise(PyExc_ValueError, "Unknown encoding type: " + pyglue::str(kind));
}

nb::list encode_batch(nb::handle self, nb::handle batch, std::optional<nb::int_> n_qubits) {
    nb::list out;
    nb::object n = n_qubits ? nb::object(*n_qubits) : nb::none();
    // The bound method is fetched once and serves the whole batch. An exception from one sample
    // ends the call, and the circuits built so far are not returned.
    nb::object encode_fn = self.attr("encode"_n);
    for (nb::handle sample : batch) out.append(encode_fn(sample, n));
    return out;
}

const char* amplitude_doc =
    "A simplified state preparation, NOT an amplitude encoding of the vector: the circuit does not\n"
    "prepare the state whose amplitudes are `amplitudes`. Entry i (i < n_qubits) drives one RY(2 *\n"
    "arcsin(min(|a_i|, 1))) on qubit i, skipped when |a_i| <= 1e-10 (signs and phases are dropped, later\n"
    "entries are unused), followed by CNOT(i, i + 1) for i = 0 ... n_qubits - 2.";

void define_data_encoder(nb::module_& m) {
    // The defaults given here also govern internal calls that omit an argument: changing threshold
    // or normalize changes what encode produces.
    pyglue::class_builder cls(m, "QuantumDataEncoder");
    cls.doc("Encodes classical data vectors into backend-interface circuits by amplitude, angle or basis encoding.")
        .def("__init__", {"self", {"encoding_type", nb::str("amplitude")}}, encoder_init)
        .def("amplitude_encode", {"self", "data", {"normalize", nb::bool_(true)}}, amplitude_encode,
             "Normalize data (unless normalize is false), zero-fill it to 2**n_qubits entries with n_qubits =\n"
             "ceil(log2(len(data))), and return _build_amplitude_circuit of it. See _build_amplitude_circuit:\n"
             "the circuit does NOT prepare the vector's state.")
        .def("_build_amplitude_circuit", {"self", "amplitudes", "n_qubits"}, build_amplitude_circuit, amplitude_doc)
        .def("angle_encode", {"self", "data", {"n_qubits", nb::none()}}, angle_encode,
             "RY(data[i] * pi) on qubit i of n_qubits (default len(data)) qubits, then a CNOT chain.")
        .def("basis_encode", {"self", "data", {"threshold", nb::float_(0.5)}}, basis_encode,
             "X on qubit i wherever data[i] > threshold; one qubit per feature.")
        .def("encode", {"self", "data", {"n_qubits", nb::none()}}, encode,
             "Encode data by encoding_type: \"amplitude\", \"angle\" or \"basis\".")
        .def("encode_batch", {"self", "batch", {"n_qubits", nb::none()}}, encode_batch,
             "encode each sample of batch, in order.");
    cls.finish();
}

// ------------------------------------------------------------------ QuantumFeatureMap

void feature_map_init(nb::handle self, nb::int_ n_qubits, nb::str feature_map_type) {
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("feature_map_type"_n) = feature_map_type;
}

nb::object zz_feature_map(nb::handle self, nb::handle data, int64_t reps) {
    nb::object n_object = self.attr("n_qubits"_n);
    const int64_t n = pyglue::to_int(n_object, "n_qubits");
    const int64_t length = int64_t(nb::len(data));
    nb::object builder = builder_for(n_object);
    nb::object h = builder.attr("h"_n), rz = builder.attr("rz"_n), cnot = builder.attr("cnot"_n);
    // Each repetition appends the same layer again, and reps of 0 or less leaves the circuit
    // without gates.
    for (int64_t r = 0; r < reps; ++r) {
        for (int64_t q = 0; q < n; ++q) h(q);
        // Features beyond the register are unused, and qubits beyond the data get no
        // single-feature RZ.
        for (int64_t i = 0; i < std::min(n, length); ++i) rz(i, nb::object(data[Py_ssize_t(i)]));
        for (int64_t i = 0; i + 1 < n; ++i) {
            // The CNOT writes the parity of the pair onto qubit i + 1, so the RZ that follows acts
            // on both qubits jointly. With n = 3 and data [0.1, 0.2], pair (0, 1) gets about 0.02
            // and pair (1, 2) gets 0, so every pair keeps its three gates.
            cnot(i, i + 1);
            // A pair with a feature beyond the data has the angle 0.
            if (i + 1 < length)
                rz(i + 1, nb::object(data[Py_ssize_t(i)]) * nb::object(data[Py_ssize_t(i + 1)]));
            else
                rz(i + 1, 0.0);
            // Repeating the CNOT with the same control and target restores qubit i + 1. Without it
            // the parity would leak into the next pair.
            cnot(i, i + 1);
        }
    }
    return builder.attr("build"_n)();
}

nb::object pauli_feature_map(nb::handle self, nb::handle data, nb::str paulis) {
    // reps is not passed, so the ZZ map runs with its default number of repetitions.
    if (paulis.equal("ZZ"_n.handle())) return self.attr("zz_feature_map"_n)(data);
    nb::object n_object = self.attr("n_qubits"_n);
    const int64_t n = pyglue::to_int(n_object, "n_qubits");
    nb::object builder = builder_for(n_object);
    nb::object h = builder.attr("h"_n), rz = builder.attr("rz"_n);
    for (int64_t q = 0; q < n; ++q) h(q);
    const int64_t m = std::min(n, int64_t(nb::len(data)));
    // This map has one layer and no entangling gate, so every qubit stays independent of the
    // others.
    for (int64_t i = 0; i < m; ++i) rz(i, nb::object(data[Py_ssize_t(i)]));
    return builder.attr("build"_n)();
}

nb::object map_features(nb::handle self, nb::handle data) {
    nb::object kind = self.attr("feature_map_type"_n);
    if (kind.equal("ZZFeatureMap"_n.handle())) return self.attr("zz_feature_map"_n)(data);
    // paulis is left at its default "ZZ", so this branch also leads to zz_feature_map unless a
    // subclass overrides pauli_feature_map.
    if (kind.equal("PauliFeatureMap"_n.handle())) return self.attr("pauli_feature_map"_n)(data);
    // Any other type string falls through to here without an error. Passing n_qubits on keeps the
    // register at the map's size: 2 features on 4 qubits still give a 4-qubit circuit.
    nb::object encoder = this_module.attr("QuantumDataEncoder"_n)("angle"_n.handle());
    return encoder.attr("encode"_n)(data, self.attr("n_qubits"_n));
}

void define_feature_map(nb::module_& m) {
    pyglue::class_builder cls(m, "QuantumFeatureMap");
    cls.doc(
           "Feature-map circuits on n_qubits qubits. The ZZ map's angles are the raw features x_i and the\n"
           "products x_i * x_(i+1), unscaled.")
        .def("__init__", {"self", "n_qubits", {"feature_map_type", nb::str("ZZFeatureMap")}}, feature_map_init)
        .def("zz_feature_map", {"self", "data", {"reps", nb::int_(2)}}, zz_feature_map,
             "reps repetitions of: H on every qubit, RZ(x_i) on qubit i, and for each neighbouring pair\n"
             "CNOT(i, i + 1), RZ(x_i * x_(i+1)) on qubit i + 1 (0 for a missing feature), CNOT(i, i + 1).")
        .def("pauli_feature_map", {"self", "data", {"paulis", nb::str("ZZ")}}, pauli_feature_map,
             "The ZZ map for paulis \"ZZ\"; for any other string the first-order map: H on every qubit, then\n"
             "RZ(x_i) on qubit i.")
        .def("map_features", {"self", "data"}, map_features,
             "The circuit of feature_map_type: \"ZZFeatureMap\", \"PauliFeatureMap\", or otherwise the angle\n"
             "encoding of QuantumDataEncoder(\"angle\").");
    cls.finish();
}

}  // namespace

NB_MODULE(classical_encoder, m) {
    m.doc() = "Encoders of classical data into backend-interface circuits: QuantumDataEncoder and QuantumFeatureMap.";
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    // np is there for users of the module. The code above uses its own NumPy reference, so
    // rebinding np does not affect the encoders.
    m.attr("np"_n) = numpy.handle();
    // This puts CircuitBuilder among the module's globals, where builder_for looks it up.
    pyglue::import_names(m, "korvane.backends.backend_protocol", {"CircuitBuilder", "QuantumCircuit"});
    m.attr("logger"_n) = logger.object();
    define_data_encoder(m);
    define_feature_map(m);
}
