// korvane/kernels/kernel_states.cpp: circuit states for the kernel modules.
#include "korvane/kernels/kernel_states.hpp"

#include "pyglue/numbers.hpp"
#include "pyglue/arrays.hpp"
#include "model/core_circuit.hpp"
#include "pyglue/pyglue.hpp"
#include "imports.hpp"

#include <cmath>
#include <string>

using namespace pyglue::literals;

namespace imports = korvane::kernels::imports;

namespace korvane::kernels {

// Turns Python inputs into plain C++ data for the kernel modules: circuits become state vectors,
// matrices become row-major doubles and labels become an equality table. The width limit is tested
// before a circuit is read or simulated, so one that is too wide fails before its amplitudes need
// memory. A labelled_kernel keeps its matrix and its table in the same i * n + j layout, which
// lets signed_sum walk both with one index.
int64_t kernel_qubits(nb::handle circuit) {
    const int64_t n = model::saturated_circuit_width(circuit);
    if (n > max_kernel_qubits)
        pyglue::raise(PyExc_ValueError, "circuit has " + std::to_string(n) + " qubits; kernels simulate at most " +
                                            std::to_string(max_kernel_qubits));
    return n;
}

void check_same_qubits(int64_t n1, int64_t n2) {
    if (n1 != n2)
        pyglue::raise(PyExc_ValueError,
                      "circuits have different qubit counts: " + std::to_string(n1) + " and " + std::to_string(n2));
}

native::state_vector simulate_circuit(nb::handle circuit) {
    const native::circuit c = model::read_core_circuit_of_width(circuit, kernel_qubits(circuit));
    // c was read in full while the GIL was held, and the simulation uses only c. A Python call
    // placed below this line would run without the GIL.
    nb::gil_scoped_release unlocked;
    return native::simulate(c, native::qubit_order::msb_first, engine());
}

}  // namespace korvane::kernels

namespace korvane::kernels {

double squared_magnitude(nb::handle value) {
    const Py_complex z = PyComplex_AsCComplex(value.ptr());
    // -1.0 is both the error return and a legal real part, so only a pending Python error makes it
    // a failure.
    if (z.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return z.real * z.real + z.imag * z.imag;
}

std::vector<nb::object> items_of(nb::handle data) {
    std::vector<nb::object> out;
    for (nb::handle item : data) out.push_back(nb::borrow(item));
    return out;
}

float_matrix::float_matrix(nb::handle value) {
    nb::object a = imports::np_ascontiguousarray(value, nb::arg("dtype") = imports::np_float64.get());
    const pyglue::buffer_view view(a, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (view->ndim == 2) {
        rows = size_t(view->shape[0]);
        cols = size_t(view->shape[1]);
    } else if (view->ndim == 1) {
        // A 1-D input of length m counts as one row of shape 1 x m.
        rows = 1;
        cols = size_t(view->shape[0]);
    } else if (view->ndim == 0) {
        rows = cols = 1;
    } else {
        pyglue::raise(PyExc_ValueError, "a kernel matrix has 2 dimensions, got " + std::to_string(view->ndim));
    }
    const double* p = static_cast<const double*>(view.data());
    // Copies the values, so the matrix stays valid after a and view are gone.
    data.assign(p, p + rows * cols);
}

void refuse_nan(const float_matrix& k, const char* name) {
    // Entries are row-major: with cols = 3, a NaN at i = 5 is reported as (1, 2).
    for (size_t i = 0; i < k.data.size(); ++i)
        if (std::isnan(k.data[i]))
            pyglue::raise(PyExc_ValueError, std::string(name) + " must hold numbers, got nan at (" +
                                                std::to_string(i / k.cols) + ", " + std::to_string(i % k.cols) + ")");
}

nb::object matrix_array(std::vector<double>&& data, size_t rows, size_t cols) {
    nb::object flat = pyglue::numpy_array(std::move(data));
    return flat.attr("reshape"_n)(rows, cols);
}

std::vector<char> label_equality(nb::handle labels, size_t& n) {
    const std::vector<nb::object> y = items_of(labels);
    n = y.size();
    std::vector<char> same(n * n, 0);
    for (size_t i = 0; i < n; ++i) {
        same[i * n + i] = 1;
        for (size_t j = 0; j < n; ++j) {
            // The diagonal is 1 without a comparison, so a label unequal to itself still shares
            // its own class. (i, j) and (j, i) are compared separately.
            if (i == j) continue;
            const bool r = y[i].equal(y[j]);
            same[i * n + j] = char(r);
        }
    }
    return same;
}

labelled_kernel::labelled_kernel(nb::handle K, nb::handle labels) : k(K) {
    same = label_equality(labels, n);
    if (k.rows != n || k.cols != n)
        pyglue::raise(PyExc_ValueError, "K has shape (" + std::to_string(k.rows) + ", " + std::to_string(k.cols) +
                                            ") but there are " + std::to_string(n) + " labels");
}

double labelled_kernel::signed_sum() const {
    double s = 0;
    // The diagonal adds: K = [[1, 0.2], [0.2, 1]] with two different labels gives 1 - 0.2 - 0.2 +
    // 1 = 1.6.
    for (size_t i = 0; i < n * n; ++i) s += same[i] ? k.data[i] : -k.data[i];
    return s;
}

}  // namespace korvane::kernels
