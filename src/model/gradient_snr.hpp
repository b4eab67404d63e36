// model/gradient_snr.hpp: the signal-to-noise ratio of a window of gradients, as the training monitors read it.
#pragma once

#include "model/export.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace model MODEL_EXPORT {

/// The mean over parameters of |mean| / (std + 1e-8) of gradients stacked along the first axis (population
/// std), computed by NumPy itself so the figures agree with NumPy's reduction order: the signal-to-noise
/// ratio of a window of gradients. `gradients` is a sequence of equally shaped arrays or scalars.
double gradient_snr(nb::handle gradients);

}  // namespace model
