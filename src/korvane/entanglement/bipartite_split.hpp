// korvane/entanglement/bipartite_split: what the measures and witnesses modules share: the split of a bare
// matrix into two parties, Hermitian spectra of any array, and annotated registration.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace korvane::entanglement {

namespace nb = nanobind;

/// The two party dimensions of a joint matrix; A is the leading factor of an index (r = a * dim_b + b).
struct split {
    int64_t dim_a = 0, dim_b = 0;
};

/// The split of a side d: dim_a = int(sqrt(d)) in double precision, dim_b = d // dim_a, valid only when their
/// product is d. ZeroDivisionError "integer division or modulo by zero" for d = 0, ValueError "Cannot
/// determine subsystem dimensions" when the product differs from d.
split split_side(int64_t d);

/// state.shape[0], read from the object as Python does (its errors propagate).
int64_t first_extent(nb::handle state);

/// The eigenvalues, ascending, of the Hermitian matrix in the lower triangle of `matrix` (any array-like,
/// converted to complex128), with the GIL released; numpy.linalg's LinAlgError for a matrix that is not
/// square.
std::vector<double> hermitian_eigenvalues(nb::handle matrix);

/// Adds annotations given as strings ("np.ndarray", "int", ...), shown as they are by
/// inspect.signature.
void annotate_text(nb::handle fn, std::initializer_list<std::pair<const char*, const char*>> annotations);

}  // namespace korvane::entanglement
