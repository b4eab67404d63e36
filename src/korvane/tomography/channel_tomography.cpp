// korvane.tomography.channel_tomography: an n-qubit channel from pairs of input and output density matrices.
//
// Invariants:
// - Pairs are read at every reconstruction from the instance's `input_output_pairs` list; inputs and outputs
//   are the caller's arrays, held by reference (a caller's later change shows in later results).
// - Pauli strings are numbered I = 0, X = 1, Y = 2, Z = 3 per qubit, qubit 0 the most significant digit, and
//   are Kronecker products with qubit 0 leftmost.
// - The Pauli transfer matrix is R = S pinv(Rin) with Rin[j, k] = tr(P_j rho_k), S[i, k] = tr(P_i sigma_k) over
//   the stored pairs (rho_k, sigma_k); inputs spanning fewer than 4^n dimensions (relative tolerance 1e-10),
//   no pairs included, raise ValueError. chi comes from R through the Choi matrix:
//   chi_mn = d^-3 sum_ij R_ij tr(P_m P_i P_n P_j), so E(rho) = sum chi_mn P_m rho P_n and tr chi = 1 for a
//   trace-preserving map; the sum factorises over qubits and is applied one qubit at a time.
// - Probe states are tensor products of the one-qubit probes, qubit 0 leftmost: |0>, |1>, |+>, |+i> (4^n,
//   the default) and those then |->, |-i> (6^n, generated); each product's element type is the widest of its
//   factors' (int, float, complex), as numpy.kron gives it.
// - Results are allocated through NumPy before any work, so an oversize request raises there; a negative
//   qubit count raises TypeError wherever 2^n or 4^n sizes something.
// - process_fidelity and reconstruct_chi_matrix reach the reconstructions by attribute lookup on the instance.
// - average_gate_fidelity is the plain mean of Re tr(input output): for one qubit and the six generated
//   probes it is the average gate fidelity, for n >= 2 the mean over product probes, not the Haar average.
#include "korvane/tomography/pauli_strings.hpp"
#include "native/linalg.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"
#include "imports.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::tomography::imports;
using korvane::tomography::cplx;
using korvane::tomography::pauli;
using korvane::tomography::state_matrix;

namespace {

pyglue::module_ref this_module;

int64_t qubits_of(nb::handle self) { return korvane::tomography::qubit_count(self.attr("n_qubits"_n)); }

// ------------------------------------------------------------------ probe states

/// The one-qubit probes in their order: |0>, |1>, |+>, |+i>, |->, |-i>.
enum class element : uint8_t { integer, real, complex };
struct probe {
    std::array<cplx, 4> m;
    element type;
};
constexpr cplx i_half{0.0, 0.5};
const std::array<probe, 6> probes = {{
    {{1.0, 0.0, 0.0, 0.0}, element::integer},
    {{0.0, 0.0, 0.0, 1.0}, element::integer},
    {{0.5, 0.5, 0.5, 0.5}, element::real},
    {{0.5, -i_half, i_half, 0.5}, element::complex},
    {{0.5, -0.5, -0.5, 0.5}, element::real},
    {{0.5, i_half, -i_half, 0.5}, element::complex},
}};

const char* dtype_name(element e) {
    return e == element::integer ? "int64" : e == element::real ? "float64" : "complex128";
}

/// The one-qubit probe k as a NumPy array of its own element type.
nb::object one_qubit_probe(const probe& p) {
    nb::list rows;
    for (int r = 0; r < 2; ++r) {
        nb::list row;
        for (int c = 0; c < 2; ++c) {
            const cplx v = p.m[size_t(2 * r + c)];
            if (p.type == element::integer)
                row.append(int(v.real()));
            else if (p.type == element::real)
                row.append(v.real());
            else
                row.append(nb::steal(PyComplex_FromDoubles(v.real(), v.imag())));
        }
        rows.append(row);
    }
    return imports::np_array(rows, nb::arg("dtype") = dtype_name(p.type));
}

/// kinds^n tensor products of the first `kinds` one-qubit probes, qubit 0's probe the slowest digit.
nb::list probe_states(int64_t n, unsigned kinds) {
    nb::list out;
    if (n == 0) {
        out.append(imports::np_eye(1));
        return out;
    }
    if (n == 1) {
        for (unsigned k = 0; k < kinds; ++k) out.append(one_qubit_probe(probes[k]));
        return out;
    }
    const uint64_t dim = korvane::tomography::size_power(2, n), count = korvane::tomography::size_power(kinds, n);
    // One block for all of them, so NumPy refuses an oversize set before anything is filled.
    cplx* data = nullptr;
    nb::object block = pyglue::new_complex_array({count, dim, dim}, data);
    std::vector<unsigned> digits(static_cast<size_t>(n));
    std::vector<element> types(count);
    for (uint64_t s = 0; s < count; ++s) {
        uint64_t rest = s;
        element type = element::integer;
        for (int64_t q = n - 1; q >= 0; --q, rest /= kinds) {
            digits[size_t(q)] = unsigned(rest % kinds);
            type = std::max(type, probes[digits[size_t(q)]].type);
        }
        types[s] = type;
        cplx* m = data + s * dim * dim;
        for (uint64_t r = 0; r < dim; ++r)
            for (uint64_t c = 0; c < dim; ++c) {
                cplx v = 1.0;
                for (int64_t q = 0; q < n; ++q) {
                    const int shift = int(n - 1 - q);
                    v *= probes[digits[size_t(q)]].m[size_t(2 * (r >> shift & 1) + (c >> shift & 1))];
                }
                m[r * dim + c] = v;
            }
    }
    for (uint64_t s = 0; s < count; ++s) {
        nb::object state = block[nb::int_(s)];
        out.append(types[s] == element::complex ? state : state.attr("real"_n).attr("astype"_n)(dtype_name(types[s])));
    }
    return out;
}

nb::list generate_input_states(nb::handle n_qubits) {
    return probe_states(korvane::tomography::qubit_count(n_qubits), 6);
}

// ------------------------------------------------------------------ ProcessTomography

void init(nb::handle self, nb::int_ n_qubits, std::optional<nb::list> input_states) {
    self.attr("n_qubits"_n) = n_qubits;
    // 2 ** n_qubits: a float for a negative count, as Python gives it; beyond int64 no state fits.
    const int64_t n = pyglue::to_saturated_int(n_qubits, "n_qubits");
    if (n < 0)
        self.attr("dim"_n) = nb::int_(2).attr("__pow__"_n)(n_qubits);
    else
        self.attr("dim"_n) = korvane::tomography::size_power(2, n);
    if (input_states && nb::len(*input_states) > 0)
        self.attr("input_states"_n) = *input_states;
    else
        self.attr("input_states"_n) = self.attr("_default_input_states"_n)();
    self.attr("input_output_pairs"_n) = nb::list();
}

nb::list default_input_states(nb::handle self) { return probe_states(qubits_of(self), 4); }

void add_input_output(nb::handle self, nb::handle input_state, nb::handle output_state) {
    nb::list pairs = nb::borrow<nb::list>(self.attr("input_output_pairs"_n));
    pairs.append(nb::make_tuple(input_state, output_state));
}

/// The Pauli transfer matrix of the stored pairs into `out` (strings x strings).
void transfer_matrix(nb::handle self, int n, uint64_t dim, double* out) {
    const uint64_t strings = dim * dim;
    nb::object pairs = pyglue::tuple_of(nb::object(self.attr("input_output_pairs"_n)));
    const size_t count = nb::len(pairs);
    std::vector<pauli> paulis(strings);
    for (uint64_t j = 0; j < strings; ++j) paulis[j] = pauli::of_index(j, n);
    native::aligned_array<cplx> in(strings * count), outs(strings * count);
    for (size_t k = 0; k < count; ++k) {
        auto [input, output] = pyglue::unpack_pair(pairs[k]);
        const pyglue::complex_array rho = state_matrix(input, dim, "input state " + std::to_string(k));
        const pyglue::complex_array sigma = state_matrix(output, dim, "output state " + std::to_string(k));
        for (uint64_t j = 0; j < strings; ++j) {
            in[j * count + k] = korvane::tomography::pauli_trace(paulis[j], rho.data(), dim);
            outs[j * count + k] = korvane::tomography::pauli_trace(paulis[j], sigma.data(), dim);
        }
    }
    const native::pseudo_inverse inverse = native::pinv(in.span(), strings, count, 1e-10);
    if (inverse.rank < strings) pyglue::raise(PyExc_ValueError, "Input-output pairs do not determine the process");
    const native::aligned_array<cplx> r = native::multiply(outs.span(), inverse.matrix.span(), strings, count, strings);
    for (uint64_t k = 0; k < strings * strings; ++k) out[k] = r[k].real();
}

nb::object reconstruct_ptm(nb::handle self) {
    const int64_t n = qubits_of(self);
    const uint64_t dim = korvane::tomography::size_power(2, n), strings = korvane::tomography::size_power(4, n);
    double* out = nullptr;
    nb::object result = pyglue::new_real_array({strings, strings}, out);
    transfer_matrix(self, int(n), dim, out);
    return result;
}

/// t[(m, n), (i, j)] = tr(s_m s_i s_n s_j) over the one-qubit Paulis.
std::array<cplx, 256> trace_table() {
    const cplx one_qubit[4][4] = {{1, 0, 0, 1}, {0, 1, 1, 0}, {0, cplx(0, -1), cplx(0, 1), 0}, {1, 0, 0, -1}};
    auto product = [](const cplx* a, const cplx* b, cplx* c) {
        for (int r = 0; r < 2; ++r)
            for (int col = 0; col < 2; ++col) c[2 * r + col] = a[2 * r] * b[col] + a[2 * r + 1] * b[2 + col];
    };
    std::array<cplx, 256> t{};
    for (int m = 0; m < 4; ++m)
        for (int nn = 0; nn < 4; ++nn)
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    cplx a[4], b[4], c[4];
                    product(one_qubit[m], one_qubit[i], a);
                    product(a, one_qubit[nn], b);
                    product(b, one_qubit[j], c);
                    t[size_t((m * 4 + nn) * 16 + i * 4 + j)] = c[0] + c[3];
                }
    return t;
}

/// chi from the transfer matrix r (strings x strings), in place: per qubit q, the pair of digits (i_q, j_q)
/// of R's row and column is mapped to (m_q, n_q) by the table, then everything is scaled by d^-3.
void chi_from_ptm(cplx* x, int n, uint64_t dim) {
    static const std::array<cplx, 256> t = trace_table();
    const uint64_t strings = dim * dim;
    for (int q = 0; q < n; ++q) {
        const uint64_t digit = uint64_t(1) << (2 * (n - 1 - q));  // a digit's stride within a row or column index
        for (uint64_t i = 0; i < strings; ++i) {
            if ((i / digit) % 4 != 0) continue;
            for (uint64_t j = 0; j < strings; ++j) {
                if ((j / digit) % 4 != 0) continue;
                cplx v[16], w[16];
                for (uint64_t a = 0; a < 4; ++a)
                    for (uint64_t b = 0; b < 4; ++b) v[a * 4 + b] = x[(i + a * digit) * strings + j + b * digit];
                for (size_t mn = 0; mn < 16; ++mn) {
                    cplx sum = 0.0;
                    for (size_t ab = 0; ab < 16; ++ab) sum += t[mn * 16 + ab] * v[ab];
                    w[mn] = sum;
                }
                for (uint64_t a = 0; a < 4; ++a)
                    for (uint64_t b = 0; b < 4; ++b) x[(i + a * digit) * strings + j + b * digit] = w[a * 4 + b];
            }
        }
    }
    const double scale = 1.0 / (double(dim) * double(dim) * double(dim));
    for (uint64_t k = 0; k < strings * strings; ++k) x[k] *= scale;
}

nb::object reconstruct_chi(nb::handle self) {
    const int64_t n = qubits_of(self);
    const uint64_t dim = korvane::tomography::size_power(2, n), strings = korvane::tomography::size_power(4, n);
    cplx* chi = nullptr;
    nb::object result = pyglue::new_complex_array({strings, strings}, chi);
    const pyglue::complex_array r =
        state_matrix(self.attr("reconstruct_pauli_transfer_matrix"_n)(), strings, "the Pauli transfer matrix");
    std::copy(r.data().begin(), r.data().end(), chi);
    chi_from_ptm(chi, int(n), dim);
    return result;
}

double process_fidelity(nb::handle self, nb::handle target_process) {
    const double v = pyglue::real_trace_of_product(self.attr("reconstruct_chi_matrix"_n)(), target_process);
    return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v;
}

double average_gate_fidelity(nb::handle self) {
    nb::object pairs = pyglue::tuple_of(nb::object(self.attr("input_output_pairs"_n)));
    const size_t count = nb::len(pairs);
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (nb::handle pair : pairs) {
        auto [input, output] = pyglue::unpack_pair(pair);
        sum += pyglue::real_trace_of_product(input, output);
    }
    return sum / double(count);
}

const char* const class_doc =
    "Characterises an n-qubit channel from (input, output) density-matrix pairs.\n\n"
    "input_states is the caller's list when non-empty, else the 4^n default product probes (|0>, |1>, |+>,\n"
    "|+i> per qubit, qubit 0 leftmost); no operation reads it. Pairs are held by reference.";
const char* const ptm_doc =
    "The real 4^n x 4^n Pauli transfer matrix R_ij = tr(P_i E(P_j)) / 2^n, as S pinv(Rin) over the stored\n"
    "pairs. ValueError 'Input-output pairs do not determine the process' when the inputs span fewer than 4^n\n"
    "dimensions (no pairs included).";
const char* const chi_doc =
    "The complex 4^n x 4^n process matrix with E(rho) = sum chi_mn P_m rho P_n (trace 1 for a\n"
    "trace-preserving map), from reconstruct_pauli_transfer_matrix() through the Choi matrix.";
const char* const process_fidelity_doc = "Re tr(chi target_process) clipped to [0, 1], chi = reconstruct_chi_matrix().";
const char* const average_doc =
    "The plain mean of Re tr(input output) over the stored pairs (0.0 without pairs). With the six generated\n"
    "one-qubit probes this is the average gate fidelity; for n >= 2 it is the mean over product probes, not\n"
    "the Haar average.";

void define_process_tomography(nb::module_& m) {
    pyglue::class_builder(m, "ProcessTomography")
        .doc(class_doc)
        .def("__init__", {"self", "n_qubits", {"input_states", nb::none()}}, init)
        .def("_default_input_states", {"self"}, default_input_states,
             "The 4^n product probes |0>, |1>, |+>, |+i> per qubit, qubit 0 leftmost.")
        .def("add_input_output", {"self", "input_state", "output_state"}, add_input_output,
             "Appends (input_state, output_state) to input_output_pairs.")
        .def("reconstruct_chi_matrix", {"self"}, reconstruct_chi, chi_doc)
        .def("reconstruct_pauli_transfer_matrix", {"self"}, reconstruct_ptm, ptm_doc)
        .def("process_fidelity", {"self", "target_process"}, process_fidelity, process_fidelity_doc)
        .def("average_gate_fidelity", {"self"}, average_gate_fidelity, average_doc)
        .finish();
}

// ------------------------------------------------------------------ module functions

nb::object fed_with(nb::list input_output_pairs, nb::handle n_qubits) {
    nb::object tomography = this_module.attr("ProcessTomography"_n)(n_qubits);
    nb::object add = tomography.attr("add_input_output"_n);
    nb::object pairs = pyglue::tuple_of(input_output_pairs);
    for (nb::handle pair : pairs) {
        auto [input, output] = pyglue::unpack_pair(pair);
        add(input, output);
    }
    return tomography;
}

nb::object pauli_transfer_matrix(nb::list input_output_pairs, nb::int_ n_qubits) {
    return fed_with(input_output_pairs, n_qubits).attr("reconstruct_pauli_transfer_matrix"_n)();
}

nb::object chi_matrix_reconstruction(nb::list input_output_pairs, nb::int_ n_qubits) {
    return fed_with(input_output_pairs, n_qubits).attr("reconstruct_chi_matrix"_n)();
}

nb::dict reconstruct_process(nb::handle quantum_process, nb::int_ n_qubits, nb::int_) {
    nb::object tomography = this_module.attr("ProcessTomography"_n)(n_qubits);
    nb::object add = tomography.attr("add_input_output"_n);
    for (nb::handle state : generate_input_states(n_qubits)) add(state, quantum_process(state));
    nb::dict out;
    out["chi_matrix"] = tomography.attr("reconstruct_chi_matrix"_n)();
    out["ptm"] = tomography.attr("reconstruct_pauli_transfer_matrix"_n)();
    out["average_fidelity"] = tomography.attr("average_gate_fidelity"_n)();
    return out;
}

const char* const reconstruct_process_doc =
    "Runs quantum_process once on each generated probe (6^n, in order) and returns 'chi_matrix', 'ptm' and\n"
    "'average_fidelity' of the pairs. n_measurements is checked as an int and otherwise unused.";

void define_functions(nb::module_& m) {
    pyglue::def(m, "generate_input_states", {"n_qubits"}, generate_input_states,
                "The 6^n product probes |0>, |1>, |+>, |+i>, |->, |-i> per qubit, qubit 0 leftmost.");
    pyglue::def(m, "pauli_transfer_matrix", {"input_output_pairs", "n_qubits"}, pauli_transfer_matrix,
                "The Pauli transfer matrix of a new ProcessTomography(n_qubits) given each pair in order.");
    pyglue::def(m, "chi_matrix_reconstruction", {"input_output_pairs", "n_qubits"}, chi_matrix_reconstruction,
                "The chi matrix of a new ProcessTomography(n_qubits) given each pair in order.");
    pyglue::def(m, "reconstruct_process", {"quantum_process", "n_qubits", {"n_measurements", nb::int_(100)}},
                reconstruct_process, reconstruct_process_doc);
}

}  // namespace

NB_MODULE(channel_tomography, m) {
    m.doc() = "Quantum process tomography: Pauli transfer and chi matrices from input-output pairs.";
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    define_process_tomography(m);
    define_functions(m);
}
