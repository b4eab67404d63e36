// model/gradient_snr.cpp: the gradient signal-to-noise ratio, by NumPy.
#include "model/gradient_snr.hpp"

#include "pyglue/numbers.hpp"
#include "pyglue/support.hpp"

namespace model {

using namespace pyglue;

double gradient_snr(nb::handle gradients) {
    static lazy_import np_stack("numpy", "stack"), np_mean("numpy", "mean"), np_std("numpy", "std"),
        np_abs("numpy", "abs");
    nb::object stacked = np_stack(gradients);
    nb::object mean = np_mean(stacked, nb::arg("axis") = 0);
    nb::object std = np_std(stacked, nb::arg("axis") = 0);
    nb::object ratio = true_divide(np_abs(mean), add(std, nb::float_(1e-8)));
    nb::object result = checked(PyNumber_Float(np_mean(ratio).ptr()));
    return PyFloat_AS_DOUBLE(result.ptr());
}

}  // namespace model
