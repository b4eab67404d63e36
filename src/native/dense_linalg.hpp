// native/dense_linalg.hpp: dense real linear algebra on row-major square matrices (Eigen underneath).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace native {

/// The inverse of the n x n row-major matrix `m` by LU with partial pivoting, or nothing when a pivot is
/// exactly zero (the matrix is singular, as LAPACK's getrf reports it).
std::optional<std::vector<double>> inverse(std::span<const double> m, size_t n);

/// The 2-norm condition number: largest singular value over the smallest (+inf when that is zero).
double condition_number(std::span<const double> m, size_t n);

/// The Moore-Penrose pseudo-inverse, singular values up to n * eps * the largest treated as zero.
std::vector<double> pseudo_inverse(std::span<const double> m, size_t n);

/// m x for the n x n row-major matrix m.
std::vector<double> multiply(std::span<const double> m, size_t n, std::span<const double> x);

/// The Kronecker product a (x) b of row-major square matrices of na and nb rows (a's index the more
/// significant).
std::vector<double> kron(std::span<const double> a, size_t na, std::span<const double> b, size_t nb);

/// A factorisation of a square matrix for minimum-norm least-squares solves: made once in O(n^3), each solve
/// is O(n^2).
class least_squares {
public:
    least_squares(std::span<const double> m, size_t n);
    ~least_squares();
    least_squares(least_squares&&) noexcept;
    least_squares& operator=(least_squares&&) noexcept;

    size_t size() const { return n_; }
    /// The x minimising |m x - b|, of minimum norm where m is rank-deficient.
    std::vector<double> solve(std::span<const double> b) const;

private:
    struct impl;
    size_t n_;
    std::unique_ptr<impl> impl_;
};

}  // namespace native
