// korvane.kernels.kernel_base: the kernel base QuantumKernel and kernel_target_alignment.
//
// Invariants:
// - The constructor keeps feature_map and n_qubits as plain attributes, never touches `parameters`, and creates
//   `_kernel_cache` only when the instance has none (a subclass may set both before calling it).
// - The base evaluate builds both circuits through self.feature_map at each call and takes |<psi1|psi2>|^2
//   from self._compute_overlap.
// - compute_matrix calls self.evaluate per entry unless the evaluate found on the instance is a registered
//   state fidelity (this base's, FidelityQuantumKernel's) whose methods are all their classes' own: then the
//   feature map builds one circuit per sample, each state is simulated once (or read from the cache) and K is
//   the squared magnitude of the states' Gram matrix. Either way Ctrl-C is polled between entries or rows.
// - States past 2^24 amplitudes of columns are taken a block of columns at a time; the rows' circuits and
//   states are then made again for each block.
// - _compute_overlap reads each circuit once (every core gate type, unbound angles refused), simulates it with
//   the GIL released, qubit 0 the most significant bit, and takes the inner product without the GIL.
// - Simulated states are kept in `_kernel_cache` (when it is a dict) under the SHA-256 hex digest of the
//   circuit's to_json() text, oldest first out past a budget of 2^24 amplitudes.
#include "pyglue/pyglue.hpp"
#include "pyglue/arrays.hpp"
#include "model/core_circuit.hpp"
#include "model/run_checks.hpp"
#include "native/interrupt.hpp"
#include "native/sha256.hpp"

#include "imports.hpp"
#include "kernel_states.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::kernels::imports;
using native::cplx;
using namespace korvane::kernels;

namespace {

// ---------------------------------------------------------------- QuantumKernel

/// The cache holds at most this many amplitudes in all, and never more than max_entries states.
constexpr uint64_t cache_amplitudes = uint64_t(1) << 24;
constexpr size_t max_entries = size_t(1) << 16;

/// TypeError for a feature map that cannot be called; a feature-map object (ZZFeatureMap, AmplitudeEncoding, ...)
/// is named with the method to pass instead, its encode.
void check_feature_map(nb::handle feature_map) {
    if (feature_map.is_none() || nb::isinstance<nb::callable>(feature_map)) return;
    std::string message = "Argument 'feature_map' must be callable (a data vector to a UnifiedCircuit), got " +
                          pyglue::type_name(feature_map);
    nb::object encode = pyglue::find_attr(feature_map, "encode"_n);
    if (encode.is_valid() && nb::isinstance<nb::callable>(encode)) message += "; pass its encode method";
    pyglue::raise(PyExc_TypeError, message);
}

void kernel_init(nb::handle self, nb::handle feature_map, std::optional<nb::int_> n_qubits) {
    check_feature_map(feature_map);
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
    nb::dict entries = nb::borrow<nb::dict>(cache);
    while (entries.size() >= limit) {
        nb::object oldest = nb::borrow((*entries.begin()).first);  // insertion order
        nb::del(entries[oldest]);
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
        nb::borrow<nb::dict>(cache)[key] = state;
    }
    return state;
}

nb::object kernel_compute_overlap(nb::handle self, nb::handle circuit1, nb::handle circuit2) {
    check_same_qubits(kernel_qubits(circuit1), kernel_qubits(circuit2));
    nb::object s1 = state_of(self, circuit1);
    nb::object s2 = state_of(self, circuit2);
    pyglue::complex_array a(s1), b(s2);
    if (a.size() != b.size())
        pyglue::raise(PyExc_ValueError,
                      "states have different sizes: " + std::to_string(a.size()) + " and " + std::to_string(b.size()));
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

// ---------------------------------------------------------------- kernel matrices

/// An evaluate method that is |<psi(x1)|psi(x2)>|^2 of the feature map's circuits through _compute_overlap,
/// with the other methods it calls: (name, the class's own function).
struct state_fidelity {
    pyglue::kept<> evaluate;
    std::vector<std::pair<pyglue::kept<>, pyglue::kept<>>> calls;
};
std::vector<state_fidelity> state_fidelities;
pyglue::kept<> own_overlap;  // QuantumKernel._compute_overlap

void register_state_fidelity(nb::handle cls, nb::handle names) {
    nb::object methods = cls.attr("__dict__"_n);
    state_fidelity entry;
    entry.evaluate = methods["evaluate"_n];
    for (nb::handle name : names) {
        pyglue::kept<> key, fn;
        key = name;
        fn = methods[name];
        entry.calls.emplace_back(key, fn);
    }
    state_fidelities.push_back(std::move(entry));
}

/// True while `evaluate` (found on self) is a registered state fidelity and every method it calls is its
/// class's own, not overridden in a subclass or replaced on the instance.
bool states_suffice(nb::handle self, nb::handle evaluate) {
    auto own = [&](nb::handle name, nb::handle fn) {
        nb::object found = pyglue::find_attr(self, name);
        return found.is_valid() && pyglue::is_own_method(found, self, fn);
    };
    for (const state_fidelity& f : state_fidelities) {
        if (!pyglue::is_own_method(evaluate, self, f.evaluate)) continue;
        if (!own("_compute_overlap"_n, own_overlap)) return false;
        for (const auto& [name, fn] : f.calls)
            if (!own(name, fn)) return false;
        return true;
    }
    return false;
}

/// Column states, and conjugated row states, held at once (one state at the least); rows per product so that
/// one product takes at most about 2^30 multiply-adds and Ctrl-C is seen between products.
constexpr uint64_t block_amplitudes = cache_amplitudes;
constexpr uint64_t product_budget = uint64_t(1) << 30;

/// The complex conjugates of `from[0, dim)` written into `to`.
void conjugate_into(const cplx* from, size_t dim, cplx* to) {
    std::transform(from, from + dim, to, [](cplx z) { return std::conj(z); });
}

/// The state of `circuit` (from the cache when it holds it) written into `row`, conjugated when asked.
void copy_state(nb::handle self, nb::handle circuit, cplx* row, size_t dim, bool conjugate) {
    const pyglue::complex_array a(state_of(self, circuit));
    if (a.size() != dim)
        pyglue::raise(PyExc_ValueError,
                      "states have different sizes: " + std::to_string(a.size()) + " and " + std::to_string(dim));
    const cplx* p = a.data().data();
    if (conjugate)
        conjugate_into(p, dim, row);
    else
        std::copy(p, p + dim, row);
}

/// K[i, j] = |<x_i|y_j>|^2 from each sample's circuit and state: the columns' states a block at a time, the
/// rows' states conjugated a few rows at a time, each product by numpy.matmul. A circuit is built when its
/// state is needed and dropped after it (in one block: once per sample, X[0] first, then the columns, then
/// the rows). `Y` null means X, whose rows inside the block are the block's own states; entry (i, j) comes
/// out the same whether Y is X or null.
nb::object matrix_from_states(nb::handle self, const std::vector<nb::object>& X, const std::vector<nb::object>* Y) {
    native::interrupt_poller interrupts;
    const bool square = Y == nullptr;
    const std::vector<nb::object>& columns_of = square ? X : *Y;
    const size_t rows = X.size(), cols = columns_of.size();
    double* k = nullptr;
    nb::object out = pyglue::new_real_array({rows, cols}, k);
    if (rows == 0 || cols == 0) return out;

    // Every circuit must have the qubit count of X[0]'s, compared as the entries compare them (row first). A
    // negative count is refused by the first simulation.
    nb::object map = self.attr("feature_map"_n);
    const nb::object first = map(X[0]);
    const int64_t n = kernel_qubits(first);
    const size_t dim = size_t(1) << std::max<int64_t>(n, 0);
    auto state_into = [&](const std::vector<nb::object>& data, size_t i, bool row, cplx* into) {
        nb::object circuit = &data == &X && i == 0 ? first : map(data[i]);
        const int64_t m = kernel_qubits(circuit);
        row ? check_same_qubits(m, n) : check_same_qubits(n, m);
        copy_state(self, circuit, into, dim, row);
        interrupts.poll();
    };

    const size_t per_block = size_t(std::max<uint64_t>(1, block_amplitudes / dim));
    for (size_t c0 = 0; c0 < cols; c0 += per_block) {
        const size_t c1 = std::min(cols, c0 + per_block), width = c1 - c0;
        cplx* b = nullptr;
        nb::object block = pyglue::new_complex_array({width, dim}, b);
        for (size_t j = c0; j < c1; ++j) state_into(columns_of, j, false, b + (j - c0) * dim);
        nb::object columns = block.attr("T"_n);
        const size_t step =
            size_t(std::max<uint64_t>(1, std::min(product_budget / (width * dim), block_amplitudes / dim)));
        for (size_t r0 = 0; r0 < rows; r0 += step) {
            const size_t r1 = std::min(rows, r0 + step);
            cplx* a = nullptr;
            nb::object conjugated = pyglue::new_complex_array({r1 - r0, dim}, a);
            for (size_t i = r0; i < r1; ++i) {
                cplx* row = a + (i - r0) * dim;
                if (square && i >= c0 && i < c1) {
                    conjugate_into(b + (i - c0) * dim, dim, row);
                } else {
                    state_into(X, i, true, row);
                }
            }
            const pyglue::complex_array g(imports::np_matmul(conjugated, columns));
            const cplx* overlaps = g.data().data();
            for (size_t i = r0; i < r1; ++i)
                for (size_t j = c0; j < c1; ++j) k[i * cols + j] = std::norm(overlaps[(i - r0) * width + (j - c0)]);
            interrupts.poll();
        }
    }
    return out;
}

/// K[i, j] = float(evaluate(X[i], Y[j])), row by row.
nb::object matrix_per_entry(nb::handle evaluate, const std::vector<nb::object>& xs, const std::vector<nb::object>& ys) {
    native::interrupt_poller interrupts;
    double* k = nullptr;
    nb::object out = pyglue::new_real_array({xs.size(), ys.size()}, k);
    for (size_t i = 0; i < xs.size(); ++i)
        for (size_t j = 0; j < ys.size(); ++j) {
            nb::object v = evaluate(xs[i], ys[j]);
            k[i * ys.size() + j] = pyglue::to_float(v);
            interrupts.poll();
        }
    return out;
}

nb::object kernel_compute_matrix(nb::handle self, nb::handle X, nb::handle Y) {
    const std::vector<nb::object> xs = items_of(X);
    const std::vector<nb::object> ys = Y.is_none() ? std::vector<nb::object>() : items_of(Y);
    nb::object evaluate = self.attr("evaluate"_n);
    if (states_suffice(self, evaluate)) return matrix_from_states(self, xs, Y.is_none() ? nullptr : &ys);
    return matrix_per_entry(evaluate, xs, Y.is_none() ? xs : ys);
}

const char* const kernel_doc =
    "Base of the quantum kernels: a feature map (data vector -> UnifiedCircuit) and the fidelity\n"
    "|<psi(x1)|psi(x2)>|^2 of the states its circuits prepare. Simulated states are cached in `_kernel_cache`\n"
    "by the SHA-256 digest of each circuit's JSON text; empty it whenever the feature map changes.\n\n"
    "A feature_map that is not callable is refused (TypeError): pass a feature-map object's encode method.\n"
    "None makes a kernel that only compares circuits (_compute_overlap).";

void define_quantum_kernel(nb::module_& m) {
    pyglue::class_builder(m, "QuantumKernel")
        .doc(kernel_doc)
        .def("__init__", {"self", "feature_map", "n_qubits"}, kernel_init)
        .def("evaluate", {"self", "x1", "x2"}, kernel_evaluate,
             "The fidelity |<psi(x1)|psi(x2)>|^2 of the feature map's states for x1 and x2.")
        .def("compute_matrix", {"self", "X", {"Y", nb::none()}}, kernel_compute_matrix,
             "The kernel matrix K[i, j] = self.evaluate(X[i], Y[j]); Y None means X. While evaluate and the\n"
             "methods it calls are the kernel's own, each sample's circuit is built and simulated once and K is\n"
             "|<psi(X[i])|psi(Y[j])>|^2 of those states.")
        .def("_compute_overlap", {"self", "circuit1", "circuit2"}, kernel_compute_overlap,
             "<psi1|psi2> of the states the circuits prepare from |0...0> (qubit 0 most significant).\n"
             "ValueError for unbound angles, different qubit counts or more than 26 qubits.")
        .finish();
    nb::object cls = m.attr("QuantumKernel"_n);
    own_overlap = nb::object(cls.attr("__dict__"_n))["_compute_overlap"_n];
    register_state_fidelity(cls, nb::tuple());
}

/// For the kernel modules that define a fidelity kernel of their own.
void define_state_fidelity_registry(nb::module_& m) {
    pyglue::def(m, "_register_state_fidelity", {"cls", "names"}, register_state_fidelity,
                "Marks cls.evaluate as |<psi(x1)|psi(x2)>|^2 of the feature map's states through\n"
                "_compute_overlap, calling the methods `names` of cls: while all of them are the instance's own,\n"
                "compute_matrix builds the matrix from each sample's state.");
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
    m.attr("np"_n) = pyglue::import("numpy");
    define_quantum_kernel(m);
    define_kernel_target_alignment(m);
    define_state_fidelity_registry(m);
}
