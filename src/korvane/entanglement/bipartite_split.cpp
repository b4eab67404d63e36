// korvane/entanglement/bipartite_split: the split rule and spectra of the entanglement modules.
#include "korvane/entanglement/bipartite_split.hpp"
#include "native/linalg.hpp"
#include "pyglue/annotate.hpp"
#include "pyglue/arrays.hpp"

#include <cmath>
#include <string>

using namespace pyglue::literals;

namespace korvane::entanglement {

split split_side(int64_t d) {
    const int64_t dim_a = int64_t(std::sqrt(double(d)));
    // Must come before the division below, since dividing an integer by zero is undefined in C++
    // rather than a Python exception.
    if (dim_a == 0) pyglue::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    // Python's floor division, for a negative side too.
    int64_t dim_b = d / dim_a;
    if ((d % dim_a != 0) && ((d < 0) != (dim_a < 0))) --dim_b;
    // Side 8 gives 2 and 4 and passes; side 32 gives 5 and 6, whose product 30 is refused.
    if (dim_a * dim_b != d) pyglue::raise(PyExc_ValueError, "Cannot determine subsystem dimensions");
    return {dim_a, dim_b};
}

int64_t first_extent(nb::handle state) {
    nb::object extent = state.attr("shape"_n)[0];
    return pyglue::to_int(extent, "shape");
}

std::vector<double> hermitian_eigenvalues(nb::handle matrix) {
    const pyglue::complex_array a = pyglue::square_complex_matrix(matrix);
    // Conversion above needs the GIL, so release follows it. Declared after `a`, this guard is
    // destroyed first, and the lock is held again when the array reference is dropped.
    nb::gil_scoped_release unlocked;
    return native::hermitian_eigenvalues(a.data(), a.shape(0));
}

void annotate_text(nb::handle fn, std::initializer_list<std::pair<const char*, const char*>> annotations) {
    // Wrapping the text in nb::str passes a plain string, so np.ndarray is never looked up here.
    for (const auto& [name, text] : annotations) pyglue::annotate(fn, {{name, nb::str(text)}});
}

}  // namespace korvane::entanglement
