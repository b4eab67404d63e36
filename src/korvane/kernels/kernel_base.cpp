// korvane.kernels.kernel_base: the kernel base QuantumKernel and kernel_target_alignment.
//
// Invariants:
// - The constructor keeps feature_map and n_qubits as plain attributes, never touches `parameters`, and creates
//   `_kernel_cache` only when the instance has none (a subclass may set both before calling it).
// - compute_matrix calls self.evaluate per entry; the base evaluate builds both circuits through
//   self.feature_map at each call and takes |<psi1|psi2>|^2 from self._compute_overlap.
// - _compute_overlap reads each circuit once (every core gate type, unbound angles refused), simulates it with
//   the GIL released, qubit 0 the most significant bit, and takes the inner product without the GIL.
// - Simulated states are kept in `_kernel_cache` (when it is a dict) under the SHA-256 hex digest of the
//   circuit's to_json() text, oldest first out past a budget of 2^24 amplitudes, so an N x M matrix costs at
//   most N + M simulations and N * M inner products.
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "model/core_circuit.hpp"
#include "model/run_checks.hpp"
#include "native/sha256.hpp"

#include "kernel_support.hpp"

#include <cmath>
#include <complex>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using native::cplx;
using namespace korvane::kernels;

namespace {

// ---------------------------------------------------------------- QuantumKernel

/// The cache holds at most this many amplitudes in all, and never more than max_entries states.
constexpr uint64_t cache_amplitudes = uint64_t(1) << 24;
constexpr size_t max_entries = size_t(1) << 16;

void kernel_init(nb::handle self, nb::handle feature_map, std::optional<nb::int_> n_qubits) {
    self.attr("feature_map"_n) = feature_map;
    self.attr("n_qubits"_n) = n_qubits ? nb::object(*n_qubits) : nb::none();
    nb::object cache = pyglue::find_attr(self, "_kernel_cache"_n);
    if (!cache.is_valid()) self.attr("_kernel_cache"_n) = nb::dict();
}

/// The SHA-256 hex digest of circuit.to_json().
nb::object circuit_key(nb::handle circuit) {
    nb::object text = circuit.attr("to_json"_n)();
    if (!PyUnicode_Check(text.ptr()))
        pyglue::raise(PyExc_TypeError, "to_json() must return str, not " + pyglue::type_name(text));
    native::sha256 h;
    h.update(pyglue::utf8(text));
    char hex[64];
    native::hex_prefix(h.finish(), 64, hex);
    return nb::str(hex, 64);
}

/// Drops the oldest entries until one more state of `size` amplitudes fits.
void make_room(nb::handle cache, uint64_t size) {
    const size_t limit = size_t(std::max<uint64_t>(1, std::min<uint64_t>(max_entries, cache_amplitudes / size)));
    while (size_t(PyDict_Size(cache.ptr())) >= limit) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (!PyDict_Next(cache.ptr(), &pos, &key, &value)) break;
        nb::object k = nb::borrow(key);
        if (PyDict_DelItem(cache.ptr(), k.ptr()) != 0) throw nb::python_error();
    }
}

/// The state of `circuit` as a complex128 array, from the cache when it holds it.
nb::object state_of(nb::handle self, nb::handle circuit) {
    nb::object cache = pyglue::find_attr(self, "_kernel_cache"_n);
    const bool caching = cache.is_valid() && PyDict_Check(cache.ptr());
    nb::object key;
    if (caching) {
        model::check_controls(circuit);  // before the key, which would hold them
        key = circuit_key(circuit);
        nb::object hit = pyglue::find_item(cache, key);
        if (hit.is_valid()) return hit;
    }
    native::state_vector psi = simulate_circuit(circuit);
    const uint64_t size = psi.size();
    nb::object state = pyglue::numpy_array(psi.release(), {size_t(size)});
    if (caching) {
        make_room(cache, size);
        if (PyDict_SetItem(cache.ptr(), key.ptr(), state.ptr()) != 0) throw nb::python_error();
    }
    return state;
}

nb::object kernel_compute_overlap(nb::handle self, nb::handle circuit1, nb::handle circuit2) {
    check_same_qubits(kernel_qubits(circuit1), kernel_qubits(circuit2));
    nb::object s1 = state_of(self, circuit1);
    nb::object s2 = state_of(self, circuit2);
    pyglue::complex_array a(s1), b(s2);
    if (a.size() != b.size())
        pyglue::raise(PyExc_ValueError, "states have different sizes: " + std::to_string(a.size()) + " and " +
                                            std::to_string(b.size()));
    cplx v;
    {
        nb::gil_scoped_release unlocked;
        v = native::inner_product(a.data(), b.data(), engine());
    }
    return nb::steal(PyComplex_FromDoubles(v.real(), v.imag()));
}

double kernel_evaluate(nb::handle self, nb::handle x1, nb::handle x2) {
    nb::object map = self.attr("feature_map"_n);
    nb::object c1 = map(x1);
    nb::object c2 = map(x2);
    return squared_magnitude(self.attr("_compute_overlap"_n)(c1, c2));
}

nb::object kernel_compute_matrix(nb::handle self, nb::handle X, nb::handle Y) {
    const std::vector<nb::object> xs = items_of(X);
    const std::vector<nb::object> ys = Y.is_none() ? xs : items_of(Y);
    std::vector<double> k(xs.size() * ys.size());
    nb::object evaluate = self.attr("evaluate"_n);
    for (size_t i = 0; i < xs.size(); ++i)
        for (size_t j = 0; j < ys.size(); ++j) {
            nb::object v = evaluate(xs[i], ys[j]);
            k[i * ys.size() + j] = pyglue::to_float(v);
        }
    return matrix_array(std::move(k), xs.size(), ys.size());
}

const char* const kernel_doc =
    "Base of the quantum kernels: a feature map (data vector -> UnifiedCircuit) and the fidelity\n"
    "|<psi(x1)|psi(x2)>|^2 of the states its circuits prepare. Simulated states are cached in `_kernel_cache`\n"
    "by the SHA-256 digest of each circuit's JSON text; empty it whenever the feature map changes.";

void define_quantum_kernel(nb::module_& m) {
    pyglue::class_builder(m, "QuantumKernel")
        .doc(kernel_doc)
        .def("__init__", {"self", "feature_map", "n_qubits"}, kernel_init)
        .def("evaluate", {"self", "x1", "x2"}, kernel_evaluate,
             "The fidelity |<psi(x1)|psi(x2)>|^2 of the feature map's states for x1 and x2.")
        .def("compute_matrix", {"self", "X", {"Y", nb::none()}}, kernel_compute_matrix,
             "The kernel matrix K[i, j] = self.evaluate(X[i], Y[j]); Y None means X.")
        .def("_compute_overlap", {"self", "circuit1", "circuit2"}, kernel_compute_overlap,
             "<psi1|psi2> of the states the circuits prepare from |0...0> (qubit 0 most significant).\n"
             "ValueError for unbound angles, different qubit counts or more than 26 qubits.")
        .finish();
}

// ---------------------------------------------------------------- kernel_target_alignment

double kernel_target_alignment(nb::handle K, nb::handle y) {
    const labelled_kernel lk(K, y);
    const float_matrix& k = lk.k;
    const size_t n = lk.n;
    const double inner = lk.signed_sum();
    double norm = 0;
    for (size_t i = 0; i < n * n; ++i) norm += k.data[i] * k.data[i];
    if (norm == 0) return 0.0;
    return inner / (std::sqrt(norm) * double(n));
}

void define_kernel_target_alignment(nb::module_& m) {
    pyglue::def(m, "kernel_target_alignment", {"K", "y"}, kernel_target_alignment,
                "<K, T>_F / (|K|_F |T|_F) with T[i, j] = +1 for equal labels and -1 otherwise (the y y^T\n"
                "alignment for +-1 labels); 0.0 when |K|_F is 0.");
}

}  // namespace

NB_MODULE(kernel_base, m) {
    m.doc() = "The kernel base QuantumKernel and kernel_target_alignment.";
    m.attr("np") = pyglue::import("numpy");
    define_quantum_kernel(m);
    define_kernel_target_alignment(m);
}
