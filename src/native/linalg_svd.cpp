// native/linalg_svd.cpp: singular values and pseudo-inverses of complex matrices (Eigen's BDCSVD).
#include "native/linalg_eigen.hpp"

#include <algorithm>

namespace native {

using namespace linalg_views;

std::vector<double> singular_values(std::span<const cplx> a, size_t rows, size_t cols) {
    // With a zero dimension there is nothing to decompose, and the result is an empty list.
    if (rows == 0 || cols == 0) return {};
    Eigen::BDCSVD<Eigen::MatrixXcd> svd(Eigen::MatrixXcd(as_matrix(a, rows, cols)));
    if (svd.info() != Eigen::Success) throw no_convergence("SVD did not converge");
    const auto& s = svd.singularValues();
    return std::vector<double>(s.data(), s.data() + s.size());
}

pseudo_inverse pinv(std::span<const cplx> a, size_t rows, size_t cols, double rcond) {
    pseudo_inverse out;
    out.matrix = aligned_array<cplx>(cols * rows);
    std::fill(out.matrix.data(), out.matrix.data() + cols * rows, cplx(0.0));
    // This comes after the allocation, so an empty input still returns a matrix of cols * rows
    // entries, and s(0) below always exists.
    if (rows == 0 || cols == 0) return out;
    Eigen::BDCSVD<Eigen::MatrixXcd> svd(Eigen::MatrixXcd(as_matrix(a, rows, cols)),
                                        Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) throw no_convergence("SVD did not converge");
    const auto& s = svd.singularValues();
    // With rcond = 0.1 and s = {5, 2, 0.3} the cutoff is 0.5, so inverse becomes {0.2, 0.5, 0} and
    // rank grows by 2. The strict comparison keeps a zero matrix from dividing by zero.
    const double cutoff = rcond * s(0);
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(s.size());
    for (Eigen::Index k = 0; k < s.size(); ++k)
        if (s(k) > cutoff) inverse(k) = 1.0 / s(k), ++out.rank;
    // The thin factors are cols x k and k x rows with k = min(rows, cols), so the product has the
    // transposed shape.
    view(out.matrix.data(), Eigen::Index(cols), Eigen::Index(rows)) =
        svd.matrixV() * inverse.cast<cplx>().asDiagonal() * svd.matrixU().adjoint();
    return out;
}

}  // namespace native
