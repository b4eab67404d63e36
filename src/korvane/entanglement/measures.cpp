// korvane.entanglement.measures: partial trace and transpose of two-party states, negativity, concurrence,
// entanglement of formation, entropy of entanglement, and EntanglementMeasure.
//
// Invariants:
// - A joint index r stands for (a, b) with r = a * dim_b + b: party A is the leading Kronecker factor. A
//   selector (keep, subsystem) of 0 means A, any other integer B.
// - partial_trace and partial_transpose read the caller's array in place, strides honoured: typed loops for
//   float64, complex128, float32, complex64 and int64 run without the GIL; other element types and other
//   objects go through Python's item access. Every (row, column) is checked against the shape first and
//   dim_a * dim_b is overflow-checked (IndexError); only the leading block of side dim_a * dim_b is read.
// - partial_trace is complex128, each element summed from zero in ascending k; partial_transpose keeps the
//   input's shape, element type and layout (numpy.zeros_like), zeros outside the leading block.
// - Calls between the functions look the callee up in this module's dict at the time of the call
//   (negativity -> partial_transpose, entanglement_of_formation -> concurrence, entropy_of_entanglement ->
//   partial_trace, EntanglementMeasure -> all of them), so a patched name takes effect.
// - Hermitian spectra read the lower triangle; concurrence takes the general eigenvalues of
//   rho (Y (x) Y) conj(rho) (Y (x) Y). Arithmetic keeps the stated evaluation order (built without
//   contraction into fused multiply-adds).
// - The split rule of a bare matrix (dim_a = int(sqrt(d)), dim_b = d // dim_a) refuses sides that are not
//   such a product, 5- and 7-qubit states included.
#include "korvane/entanglement/bipartite_split.hpp"
#include "native/linalg.hpp"
#include "native/pairwise.hpp"
#include "native/parallel.hpp"
#include "pyglue/arrays.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "imports.hpp"

#include <nanobind/ndarray.h>

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::entanglement::imports;
using korvane::entanglement::annotate_text;
using korvane::entanglement::first_extent;
using korvane::entanglement::split_side;
using native::cplx;

namespace {

pyglue::module_ref this_module;

// ------------------------------------------------------------------ reading a state by (row, column)

enum class element : uint8_t { f64, c128, f32, c64, i64, other };

element element_of(const nb::dlpack::dtype& t) {
    if (t == nb::dtype<double>()) return element::f64;
    if (t == nb::dtype<std::complex<double>>()) return element::c128;
    if (t == nb::dtype<float>()) return element::f32;
    if (t == nb::dtype<std::complex<float>>()) return element::c64;
    if (t == nb::dtype<int64_t>()) return element::i64;
    return element::other;
}

/// A two-dimensional array read in place: base pointer and strides in bytes.
struct strided {
    const char* data = nullptr;
    int64_t row_stride = 0, col_stride = 0;
    element type = element::other;
};

using any_array = nb::ndarray<nb::ro, nb::device::cpu>;

/// The leading block of side `side` must lie inside `state`: IndexError, as NumPy words it, otherwise.
void check_block(const any_array& a, int64_t side) {
    if (a.ndim() != 2)
        pyglue::raise(PyExc_IndexError, "too many indices for array: array is " + std::to_string(a.ndim()) +
                                            "-dimensional, but 2 were indexed");
    for (size_t axis = 0; axis < 2; ++axis)
        if (side > int64_t(a.shape(axis)))
            pyglue::raise(PyExc_IndexError, "index " + std::to_string(a.shape(axis)) + " is out of bounds for axis " +
                                                std::to_string(axis) + " with size " + std::to_string(a.shape(axis)));
}

/// dim_a * dim_b, or IndexError when it passes the int64 range (no array has such an index).
int64_t block_side(int64_t dim_a, int64_t dim_b) {
    int64_t side = 0;
    if (__builtin_mul_overflow(dim_a, dim_b, &side))
        pyglue::raise(PyExc_IndexError, "index " + std::to_string(dim_a) + " * " + std::to_string(dim_b) +
                                            " is out of bounds for every array");
    return side;
}

strided view_of(const any_array& a) {
    strided s;
    s.data = static_cast<const char*>(a.data());
    s.type = element_of(a.dtype());
    const int64_t item = int64_t(a.itemsize());
    s.row_stride = a.stride(0) * item, s.col_stride = a.stride(1) * item;
    return s;
}

template <class T>
const T& at(const strided& s, int64_t r, int64_t c) {
    return *reinterpret_cast<const T*>(s.data + r * s.row_stride + c * s.col_stride);
}

nb::object item_key(int64_t r, int64_t c) { return nb::make_tuple(r, c); }

cplx item_as_complex(nb::handle state, int64_t r, int64_t c) {
    nb::object v = nb::object(state[item_key(r, c)]);
    const Py_complex z = PyComplex_AsCComplex(v.ptr());
    if (z.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return {z.real, z.imag};
}

// ------------------------------------------------------------------ partial_trace

template <class T>
void trace_typed(const strided& s, int64_t dim_a, int64_t dim_b, bool keep_a, cplx* out) {
    if (keep_a) {
        for (int64_t i = 0; i < dim_a; ++i)
            for (int64_t j = 0; j < dim_a; ++j) {
                cplx sum = 0.0;
                for (int64_t k = 0; k < dim_b; ++k) sum += cplx(at<T>(s, i * dim_b + k, j * dim_b + k));
                out[i * dim_a + j] = sum;
            }
    } else {
        for (int64_t i = 0; i < dim_b; ++i)
            for (int64_t j = 0; j < dim_b; ++j) {
                cplx sum = 0.0;
                for (int64_t k = 0; k < dim_a; ++k) sum += cplx(at<T>(s, k * dim_b + i, k * dim_b + j));
                out[i * dim_b + j] = sum;
            }
    }
}

void trace_items(nb::handle state, int64_t dim_a, int64_t dim_b, bool keep_a, cplx* out) {
    const int64_t side = keep_a ? dim_a : dim_b, inner = keep_a ? dim_b : dim_a;
    for (int64_t i = 0; i < side; ++i)
        for (int64_t j = 0; j < side; ++j) {
            cplx sum = 0.0;
            for (int64_t k = 0; k < inner; ++k)
                sum += keep_a ? item_as_complex(state, i * dim_b + k, j * dim_b + k)
                              : item_as_complex(state, k * dim_b + i, k * dim_b + j);
            out[i * side + j] = sum;
        }
}

void raise_negative_dimensions() { pyglue::raise(PyExc_ValueError, "negative dimensions are not allowed"); }

nb::object partial_trace(nb::handle state, pyglue::saturated_int dim_a, pyglue::saturated_int dim_b, nb::int_ keep) {
    const bool keep_a = !pyglue::to_bool(keep);
    const int64_t side = keep_a ? dim_a : dim_b;
    if (side < 0) raise_negative_dimensions();
    cplx* out = nullptr;
    nb::object result = pyglue::new_complex_array({size_t(side), size_t(side)}, out);
    if (dim_a <= 0 || dim_b <= 0) return result;  // no element is read
    any_array a;
    if (!nb::try_cast(state, a, false)) {
        trace_items(state, dim_a, dim_b, keep_a, out);
        return result;
    }
    check_block(a, block_side(dim_a, dim_b));
    const strided s = view_of(a);
    if (s.type == element::other) {
        trace_items(state, dim_a, dim_b, keep_a, out);
        return result;
    }
    nb::gil_scoped_release unlocked;
    switch (s.type) {
        case element::f64:
            trace_typed<double>(s, dim_a, dim_b, keep_a, out);
            break;
        case element::c128:
            trace_typed<cplx>(s, dim_a, dim_b, keep_a, out);
            break;
        case element::f32:
            trace_typed<float>(s, dim_a, dim_b, keep_a, out);
            break;
        case element::c64:
            trace_typed<std::complex<float>>(s, dim_a, dim_b, keep_a, out);
            break;
        case element::i64:
            trace_typed<int64_t>(s, dim_a, dim_b, keep_a, out);
            break;
        case element::other:
            break;
    }
    return result;
}

// ------------------------------------------------------------------ partial_transpose

/// The source position of R[a * dim_b + b, a2 * dim_b + b2]: A transposed swaps a and a2, B swaps b and b2.
struct pt_index {
    int64_t dim_b;
    bool transpose_a;
    std::pair<int64_t, int64_t> operator()(int64_t a, int64_t a2, int64_t b, int64_t b2) const {
        return transpose_a ? std::pair{a2 * dim_b + b, a * dim_b + b2} : std::pair{a * dim_b + b2, a2 * dim_b + b};
    }
};

/// Copies `bytes` (a multiple of 16) to 16-byte aligned `dst` with streaming stores, which skip reading the
/// destination into the cache: large outputs are written once and not read again here.
inline void stream_copy(char* dst, const char* src, size_t bytes) {
    for (size_t k = 0; k < bytes; k += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
}

/// Output rows [first, last) of the partial transpose; each row is written from left to right. Block
/// (a, a2) of R is block (a2, a) of the state (A transposed) or the transpose of block (a, a2) (B transposed).
/// `stream` writes 16-byte elements or packed 16-byte multiples with streaming stores.
template <class T>
void transpose_rows(const strided& s, char* out, int64_t out_row, int64_t out_col, int64_t dim_a, int64_t dim_b,
                    bool transpose_a, int64_t first, int64_t last, bool stream) {
    const bool rows_packed = s.col_stride == int64_t(sizeof(T)) && out_col == int64_t(sizeof(T));
    const size_t piece_bytes = size_t(dim_b) * sizeof(T);
    for (int64_t r = first; r < last; ++r) {
        const int64_t a = r / dim_b, b = r % dim_b;
        char* row = out + r * out_row;
        if (!transpose_a && !stream && b + 4 <= dim_b && r + 4 <= last) {
            // Four output rows at once: each source row contributes four neighbouring elements, so every
            // cache line read is used whole before it is left.
            for (int64_t a2 = 0; a2 < dim_a; ++a2) {
                const char* src = s.data + (a * dim_b) * s.row_stride + (a2 * dim_b + b) * s.col_stride;
                char* piece = row + a2 * dim_b * out_col;
                for (int64_t b2 = 0; b2 < dim_b; ++b2) {
                    const char* from = src + b2 * s.row_stride;
                    char* to = piece + b2 * out_col;
                    for (int64_t k = 0; k < 4; ++k)
                        *reinterpret_cast<T*>(to + k * out_row) = *reinterpret_cast<const T*>(from + k * s.col_stride);
                }
            }
            r += 3;
            continue;
        }
        for (int64_t a2 = 0; a2 < dim_a; ++a2) {
            char* piece = row + a2 * dim_b * out_col;
            if (transpose_a) {
                const char* src = s.data + (a2 * dim_b + b) * s.row_stride + a * dim_b * s.col_stride;
                if (rows_packed && stream) {
                    stream_copy(piece, src, piece_bytes);
                } else if (rows_packed) {
                    std::memcpy(piece, src, piece_bytes);
                } else {
                    for (int64_t b2 = 0; b2 < dim_b; ++b2)
                        *reinterpret_cast<T*>(piece + b2 * out_col) =
                            *reinterpret_cast<const T*>(src + b2 * s.col_stride);
                }
            } else {
                const char* src = s.data + (a * dim_b) * s.row_stride + (a2 * dim_b + b) * s.col_stride;
                if (stream && sizeof(T) == 16) {
                    for (int64_t b2 = 0; b2 < dim_b; ++b2)
                        stream_copy(piece + b2 * out_col, src + b2 * s.row_stride, 16);
                } else {
                    for (int64_t b2 = 0; b2 < dim_b; ++b2)
                        *reinterpret_cast<T*>(piece + b2 * out_col) =
                            *reinterpret_cast<const T*>(src + b2 * s.row_stride);
                }
            }
        }
    }
}

/// The element moves are bound by memory bandwidth: large matrices are split by rows over the workers.
native::parallel_for copy_workers() { return native::parallel_for(native::engine().threads(), uint64_t(1) << 18); }

template <class T>
void transpose_typed(const strided& s, char* out, int64_t out_row, int64_t out_col, int64_t dim_a, int64_t dim_b,
                     bool transpose_a) {
    const uint64_t rows = uint64_t(dim_a * dim_b);
    // Streaming stores pay off once the output outgrows the caches (4 MiB); they need every piece on a 16-byte
    // boundary and a whole number of 16-byte units.
    const bool aligned =
        reinterpret_cast<uintptr_t>(out) % 16 == 0 && out_row % 16 == 0 && out_col % 16 == 0 &&
        (transpose_a ? (size_t(dim_b) * sizeof(T)) % 16 == 0 && out_col == int64_t(sizeof(T)) : sizeof(T) == 16);
    const bool stream = aligned && rows * rows * sizeof(T) >= (size_t(4) << 20);
    copy_workers().run(rows, rows * rows, [&](native::chunk c) {
        transpose_rows<T>(s, out, out_row, out_col, dim_a, dim_b, transpose_a, int64_t(c.begin), int64_t(c.end),
                          stream);
        if (stream) _mm_sfence();  // each worker orders its own streaming stores before it reports done
    });
}

void transpose_items(nb::handle state, nb::handle out, int64_t dim_a, int64_t dim_b, bool transpose_a) {
    const pt_index source{dim_b, transpose_a};
    for (int64_t a = 0; a < dim_a; ++a)
        for (int64_t a2 = 0; a2 < dim_a; ++a2)
            for (int64_t b = 0; b < dim_b; ++b)
                for (int64_t b2 = 0; b2 < dim_b; ++b2) {
                    const auto [r, c] = source(a, a2, b, b2);
                    nb::object v = nb::object(state[item_key(r, c)]);
                    out[item_key(a * dim_b + b, a2 * dim_b + b2)] = v;
                }
}

nb::object partial_transpose(nb::handle state, pyglue::saturated_int dim_a, pyglue::saturated_int dim_b,
                             nb::int_ subsystem) {
    const bool transpose_a = !pyglue::to_bool(subsystem);
    any_array a;
    const bool is_array = nb::try_cast(state, a, false);
    if (dim_a <= 0 || dim_b <= 0 || !is_array) {
        nb::object out = imports::np_zeros_like(state);
        if (dim_a > 0 && dim_b > 0) transpose_items(state, out, dim_a, dim_b, transpose_a);
        return out;
    }
    const int64_t side = block_side(dim_a, dim_b);
    check_block(a, side);
    const strided s = view_of(a);
    // Every element is written when the block covers the matrix, so nothing needs zeroing first.
    const bool covers = side == int64_t(a.shape(0)) && side == int64_t(a.shape(1));
    nb::object out = covers && s.type != element::other ? imports::np_empty_like(state) : imports::np_zeros_like(state);
    if (s.type == element::other) {
        transpose_items(state, out, dim_a, dim_b, transpose_a);
        return out;
    }
    nb::ndarray<nb::device::cpu> o = nb::cast<nb::ndarray<nb::device::cpu>>(out);
    char* dst = static_cast<char*>(o.data());
    const int64_t item = int64_t(o.itemsize()), out_row = o.stride(0) * item, out_col = o.stride(1) * item;
    nb::gil_scoped_release unlocked;
    switch (s.type) {
        case element::f64:
            transpose_typed<double>(s, dst, out_row, out_col, dim_a, dim_b, transpose_a);
            break;
        case element::c128:
            transpose_typed<cplx>(s, dst, out_row, out_col, dim_a, dim_b, transpose_a);
            break;
        case element::f32:
            transpose_typed<float>(s, dst, out_row, out_col, dim_a, dim_b, transpose_a);
            break;
        case element::c64:
            transpose_typed<std::complex<float>>(s, dst, out_row, out_col, dim_a, dim_b, transpose_a);
            break;
        case element::i64:
            transpose_typed<int64_t>(s, dst, out_row, out_col, dim_a, dim_b, transpose_a);
            break;
        case element::other:
            break;
    }
    return out;
}

// ------------------------------------------------------------------ negativity

double negativity(nb::handle state, nb::int_ subsystem) {
    const korvane::entanglement::split split = split_side(first_extent(state));
    nb::object pt = this_module.attr("partial_transpose"_n)(state, split.dim_a, split.dim_b, subsystem);
    const std::vector<double> eigenvalues = korvane::entanglement::hermitian_eigenvalues(pt);
    std::vector<double> magnitudes(eigenvalues.size());
    for (size_t k = 0; k < eigenvalues.size(); ++k) magnitudes[k] = std::abs(eigenvalues[k]);
    const double trace_norm = native::pairwise_sum(magnitudes);  // NumPy's summation order
    return (trace_norm - 1.0) / 2.0;
}

// ------------------------------------------------------------------ concurrence

/// The 4 x 4 state as complex values: float64 and complex128 arrays in place, anything else through NumPy.
/// ValueError unless the shape is exactly (4, 4).
std::array<cplx, 16> two_qubit_matrix(nb::handle state) {
    static const char* const message = "Concurrence requires a 4x4 two-qubit density matrix";
    std::array<cplx, 16> m;
    any_array a;
    if (nb::try_cast(state, a, false)) {
        if (a.ndim() != 2 || a.shape(0) != 4 || a.shape(1) != 4) pyglue::raise(PyExc_ValueError, message);
        const strided s = view_of(a);
        if (s.type == element::c128 || s.type == element::f64) {
            for (int64_t r = 0; r < 4; ++r)
                for (int64_t c = 0; c < 4; ++c)
                    m[size_t(4 * r + c)] = s.type == element::c128 ? at<cplx>(s, r, c) : cplx(at<double>(s, r, c));
            return m;
        }
    } else {
        nb::object expected = nb::make_tuple(4, 4);
        if (!nb::object(state.attr("shape"_n)).equal(expected)) pyglue::raise(PyExc_ValueError, message);
    }
    const pyglue::complex_array c(state);
    if (c.ndim() != 2 || c.shape(0) != 4 || c.shape(1) != 4) pyglue::raise(PyExc_ValueError, message);
    std::copy(c.data().begin(), c.data().end(), m.begin());
    return m;
}

/// C = max(0, l1 - l2 - l3 - l4), l the descending square roots of the (clipped) real parts of the eigenvalues
/// of R = rho (Y (x) Y) conj(rho) (Y (x) Y).
double concurrence_of(const std::array<cplx, 16>& rho) {
    // Y (x) Y has one entry per column: column j holds flip[j] in row 3 - j.
    static constexpr double flip[4] = {-1.0, 1.0, 1.0, -1.0};
    auto times_yy = [](const std::array<cplx, 16>& x) {
        std::array<cplx, 16> out;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) out[size_t(4 * r + c)] = x[size_t(4 * r + 3 - c)] * flip[c];
        return out;
    };
    auto times = [](const std::array<cplx, 16>& x, const std::array<cplx, 16>& y) {
        std::array<cplx, 16> out;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                cplx sum = x[size_t(4 * r)] * y[size_t(c)];
                for (int k = 1; k < 4; ++k) sum += x[size_t(4 * r + k)] * y[size_t(4 * k + c)];
                out[size_t(4 * r + c)] = sum;
            }
        return out;
    };
    std::array<cplx, 16> conj_rho;
    for (size_t k = 0; k < 16; ++k) conj_rho[k] = std::conj(rho[k]);
    const std::array<cplx, 16> r = times_yy(times(times_yy(rho), conj_rho));
    const std::vector<cplx> eig = native::eigenvalues(r, 4);
    std::array<double, 4> l;
    for (size_t k = 0; k < 4; ++k) l[k] = std::sqrt(std::max(eig[k].real(), 0.0));
    std::sort(l.begin(), l.end(), std::greater<double>());
    const double d = l[0] - l[1] - l[2] - l[3];
    return d > 0.0 ? d : 0.0;
}

double concurrence(nb::handle state) { return concurrence_of(two_qubit_matrix(state)); }

// ------------------------------------------------------------------ entanglement_of_formation

pyglue::kept<> concurrence_function;

double formation_from(double c) {
    if (c == 0.0) return 0.0;
    const double x = (1.0 + std::sqrt(1.0 - c * c)) / 2.0;
    if (x == 1.0) return 0.0;
    return -x * std::log2(x) - (1.0 - x) * std::log2(1.0 - x);
}

double entanglement_of_formation(nb::handle state) {
    nb::object fn = this_module.attr("concurrence"_n);
    if (fn.is(concurrence_function.handle())) return formation_from(concurrence(state));
    return formation_from(pyglue::to_float(fn(state)));
}

// ------------------------------------------------------------------ entropy_of_entanglement

/// The vector-to-matrix rule: a one-dimensional state becomes numpy.outer(psi, numpy.conj(psi)); anything
/// else is returned as it is.
nb::object as_density_matrix(nb::handle state) {
    nb::object ndim = state.attr("ndim"_n);
    if (ndim.equal(nb::int_(1))) return imports::np_outer(state, imports::np_conj(state));
    return nb::borrow(state);
}

double entropy_of_entanglement(nb::handle state_arg) {
    nb::object state = as_density_matrix(state_arg);
    const korvane::entanglement::split split = split_side(first_extent(state));
    nb::object rho_a = this_module.attr("partial_trace"_n)(state, split.dim_a, split.dim_b, nb::arg("keep") = 0);
    const std::vector<double> eigenvalues = korvane::entanglement::hermitian_eigenvalues(rho_a);
    std::vector<double> terms;
    for (double v : eigenvalues)
        if (v > 1e-10) terms.push_back(v * std::log2(v));
    return -native::pairwise_sum(terms);  // NumPy's summation order
}

const char* const partial_trace_doc =
    "Compute partial trace over one subsystem.\n\n"
    "Args:\n"
    "    state: Density matrix of the joint system A (x) B (index a * dim_b + b)\n"
    "    dim_a: Dimension of subsystem A\n"
    "    dim_b: Dimension of subsystem B\n"
    "    keep: Subsystem to keep (0 for A, any other integer for B)\n\n"
    "Returns:\n"
    "    Reduced density matrix (complex128)";
const char* const partial_transpose_doc =
    "Compute partial transpose of a bipartite state.\n\n"
    "Args:\n"
    "    state: Density matrix of the joint system A (x) B\n"
    "    dim_a: Dimension of subsystem A\n"
    "    dim_b: Dimension of subsystem B\n"
    "    subsystem: Subsystem to transpose (0 for A, any other integer for B)\n\n"
    "Returns:\n"
    "    Partially transposed matrix, with the shape and element type of state";
const char* const negativity_doc =
    "Calculate the negativity of a bipartite quantum state.\n\n"
    "N = (||rho^T||_1 - 1) / 2, neither clipped nor normalised. The sides are dim_a = int(sqrt(d)) and\n"
    "dim_b = d // dim_a; a side without such a split (5 or 7 qubits among them) raises ValueError.\n\n"
    "Args:\n"
    "    state: Density matrix of a bipartite system\n"
    "    subsystem: Subsystem to transpose\n\n"
    "Returns:\n"
    "    Negativity value";
const char* const concurrence_doc =
    "Calculate the concurrence of a two-qubit state.\n\n"
    "Args:\n"
    "    state: 4x4 density matrix of two qubits\n\n"
    "Returns:\n"
    "    Concurrence, between 0 (separable) and 1 (maximally entangled)";
const char* const formation_doc =
    "Calculate the entanglement of formation for a two-qubit state.\n\n"
    "Args:\n"
    "    state: 4x4 density matrix of two qubits\n\n"
    "Returns:\n"
    "    Entanglement of formation, between 0 and 1";
const char* const entropy_doc =
    "Calculate the entropy of entanglement for a pure bipartite state.\n\n"
    "The von Neumann entropy in bits of party A's reduced matrix; a state vector becomes its (unnormalised)\n"
    "projector. A side without a split raises ValueError 'Cannot determine subsystem dimensions'.\n\n"
    "Args:\n"
    "    state: State vector or density matrix\n\n"
    "Returns:\n"
    "    Entropy of entanglement";

// ------------------------------------------------------------------ EntanglementMeasure

void measure_init(nb::handle self, nb::handle state) {
    self.attr("state"_n) = as_density_matrix(state);
    self.attr("dim"_n) = nb::object(self.attr("state"_n)).attr("shape"_n)[0];
}

/// Runs `step`; an ordinary error (Exception) is swallowed and reported as false, anything else propagates.
template <class F>
bool guarded(F&& step) {
    try {
        step();
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

nb::dict compute_all_measures(nb::handle self) {
    nb::dict measures;
    nb::object state = self.attr("state"_n);
    if (nb::object(self.attr("dim"_n)).equal(nb::int_(4))) {
        const bool ok = guarded([&] {
            measures["concurrence"] = this_module.attr("concurrence"_n)(state);
            measures["entanglement_of_formation"] = this_module.attr("entanglement_of_formation"_n)(state);
        });
        if (!ok) measures["concurrence"] = nb::none(), measures["entanglement_of_formation"] = nb::none();
    }
    if (!guarded([&] { measures["negativity"] = this_module.attr("negativity"_n)(state); }))
        measures["negativity"] = nb::none();
    const bool entropy_ok = guarded([&] {
        nb::object product = pyglue::matmul(state, state);
        nb::object purity = imports::np_real(imports::np_trace(product));
        measures["entropy_of_entanglement"] = pyglue::greater(purity, nb::float_(0.99))
                                                  ? this_module.attr("entropy_of_entanglement"_n)(state)
                                                  : nb::none();
    });
    if (!entropy_ok) measures["entropy_of_entanglement"] = nb::none();
    return measures;
}

bool is_entangled(nb::handle self, double threshold) {
    bool entangled = false;
    guarded([&] {
        nb::object neg = this_module.attr("negativity"_n)(nb::object(self.attr("state"_n)));
        entangled = pyglue::greater(neg, nb::float_(threshold));
    });
    return entangled;
}

const char* const is_entangled_doc =
    "Determine if the state is entangled based on negativity.\n\n"
    "True when the negativity is strictly above threshold. False also when the negativity cannot be\n"
    "computed (no bipartite split, a shape it cannot use): False means 'not shown entangled'.\n\n"
    "Args:\n"
    "    threshold: Negativity threshold\n\n"
    "Returns:\n"
    "    True if entangled, False if separable or not testable";

void define_measure_class(nb::module_& m) {
    nb::object cls = pyglue::class_builder(m, "EntanglementMeasure")
                         .doc("Class for computing various entanglement measures.")
                         .def("__init__", {"self", "state"}, measure_init, "Initialize with a quantum state.")
                         .def("compute_all_measures", {"self"}, compute_all_measures,
                              "Compute all applicable entanglement measures.\n\n"
                              "Keys, in order: 'concurrence' and 'entanglement_of_formation' (4 x 4 only),\n"
                              "'negativity', 'entropy_of_entanglement' (purity above 0.99); None where a\n"
                              "group fails.")
                         .def("is_entangled", {"self", {"threshold", nb::float_(1e-6)}}, is_entangled, is_entangled_doc)
                         .finish();
    annotate_text(cls.attr("__init__"_n), {{"state", "np.ndarray"}});
    annotate_text(cls.attr("compute_all_measures"_n), {{"return", "dict"}});
    annotate_text(cls.attr("is_entangled"_n), {{"threshold", "float"}, {"return", "bool"}});
}

void define_functions(nb::module_& m) {
    concurrence_function = pyglue::def(m, "concurrence", {"state"}, concurrence, concurrence_doc);
    annotate_text(concurrence_function.handle(), {{"state", "np.ndarray"}, {"return", "float"}});
    annotate_text(pyglue::def(m, "negativity", {"state", {"subsystem", nb::int_(0)}}, negativity, negativity_doc),
                  {{"state", "np.ndarray"}, {"subsystem", "int"}, {"return", "float"}});
    annotate_text(
        pyglue::def(m, "partial_transpose", {"state", "dim_a", "dim_b", {"subsystem", nb::int_(0)}}, partial_transpose,
                    partial_transpose_doc),
        {{"state", "np.ndarray"}, {"dim_a", "int"}, {"dim_b", "int"}, {"subsystem", "int"}, {"return", "np.ndarray"}});
    annotate_text(pyglue::def(m, "entropy_of_entanglement", {"state"}, entropy_of_entanglement, entropy_doc),
                  {{"state", "np.ndarray"}, {"return", "float"}});
    annotate_text(
        pyglue::def(m, "partial_trace", {"state", "dim_a", "dim_b", {"keep", nb::int_(0)}}, partial_trace,
                    partial_trace_doc),
        {{"state", "np.ndarray"}, {"dim_a", "int"}, {"dim_b", "int"}, {"keep", "int"}, {"return", "np.ndarray"}});
    annotate_text(pyglue::def(m, "entanglement_of_formation", {"state"}, entanglement_of_formation, formation_doc),
                  {{"state", "np.ndarray"}, {"return", "float"}});
}

}  // namespace

NB_MODULE(measures, m) {
    m.doc() = "Entanglement measures for quantum states.";
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    pyglue::import_names(m, "scipy.linalg", {"sqrtm", "logm"});
    define_functions(m);
    define_measure_class(m);
}
