// native/linalg.cpp: products and rebuilds on row-major spans; the decompositions are in linalg_*.cpp.
#include "native/linalg_eigen.hpp"

#include <algorithm>
#include <stdexcept>

namespace native {

using namespace linalg_views;

// Takes one weight per eigenvalue: the map below reads n doubles from `weights` without looking at
// the span's size.
aligned_array<cplx> rebuild(const hermitian_eigensystem& e, std::span<const double> weights) {
    const size_t n = e.values.size();
    aligned_array<cplx> out(n * n);
    if (n == 0) return out;
    const_view v = as_matrix(e.vectors.span(), n, n);
    const Eigen::Map<const Eigen::VectorXd> w(weights.data(), Eigen::Index(n));
    // Column k of v is scaled by w[k] before the product with the adjoint, so the result is the
    // sum of w[k] v_k v_k^dagger. Weights equal to e.values give back the decomposed matrix, and
    // weights of 1 the identity up to rounding.
    view(out.data(), Eigen::Index(n), Eigen::Index(n)) = v * w.cast<cplx>().asDiagonal() * v.adjoint();
    return out;
}

size_t rank(std::span<const cplx> a, size_t rows, size_t cols, double rcond) {
    const std::vector<double> s = singular_values(a, rows, cols);
    // s.front() below needs at least one value.
    if (s.empty()) return 0;
    // The comparison is strict, so a zero matrix has rank 0 (0 > 0 fails). With s = {4, 1, 0.001}
    // and rcond = 0.01 the threshold is 0.04 and the rank 2.
    return size_t(std::count_if(s.begin(), s.end(), [&](double v) { return v > rcond * s.front(); }));
}

aligned_array<cplx> multiply(std::span<const cplx> a, std::span<const cplx> b, size_t rows, size_t inner, size_t cols) {
    aligned_array<cplx> out(rows * cols);
    view c(out.data(), Eigen::Index(rows), Eigen::Index(cols));
    // With inner = 0 each entry is an empty sum, hence zero. Otherwise noalias() lets Eigen write
    // straight into `out`, which is new and cannot overlap a or b.
    if (inner == 0)
        c.setZero();
    else
        c.noalias() = as_matrix(a, rows, inner) * as_matrix(b, inner, cols);
    return out;
}

// ------------------------------------------------------------------ real square matrices

std::vector<double> multiply(std::span<const double> m, size_t n, std::span<const double> x) {
    if (x.size() != n) throw std::invalid_argument("vector size does not match the matrix");
    if (!n) return {};
    const Eigen::Map<const Eigen::VectorXd> v(x.data(), Eigen::Index(n));
    const Eigen::VectorXd y = real_view(m, n) * v;
    return std::vector<double>(y.data(), y.data() + y.size());
}

std::vector<double> kron(std::span<const double> a, size_t na, std::span<const double> b, size_t nb) {
    if (a.size() != na * na || b.size() != nb * nb) throw std::invalid_argument("matrix size does not match");
    const size_t n = na * nb;
    std::vector<double> out(n * n);
    for (size_t r = 0; r < na; ++r)
        for (size_t i = 0; i < nb; ++i) {
            // Row (r, i) of the result is r * nb + i. For na = nb = 2, r = 1, i = 0, c = 1, j = 1
            // writes out[8 + 3] = a[3] * b[1].
            double* row = out.data() + (r * nb + i) * n;
            for (size_t c = 0; c < na; ++c) {
                const double s = a[r * na + c];
                const double* from = b.data() + i * nb;
                for (size_t j = 0; j < nb; ++j) row[c * nb + j] = s * from[j];
            }
        }
    return out;
}

}  // namespace native
