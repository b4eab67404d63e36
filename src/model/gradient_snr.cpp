// model/gradient_snr.cpp: the gradient signal-to-noise ratio, by NumPy.
#include "model/gradient_snr.hpp"

#include "model/imports.hpp"
#include "pyglue/args.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/support.hpp"

namespace model {

using namespace pyglue;

// Reduces a window of gradients to one figure: stack on a new first axis, take mean and std over
// it, then average the ratios. The 1e-8 keeps identical gradients finite: 3 and 3 give 3e8.
double gradient_snr(nb::handle gradients) {
    nb::object stacked = imports::np_stack(gradients);
    nb::object mean = imports::np_mean(stacked, nb::arg("axis") = 0);
    nb::object std = imports::np_std(stacked, nb::arg("axis") = 0);
    nb::object ratio = true_divide(imports::np_abs(mean), add(std, nb::float_(1e-8)));
    return to_float(imports::np_mean(ratio));
}

}  // namespace model
