// korvane/tensorflow/feature_width.hpp: fitting the feature axis of a rank-2 tensor to a width, shared by the
// encoding layers and the base circuit layer.
#pragma once

#include "pyglue/pyglue.hpp"

#include <cstdint>

namespace korvane::tensorflow {

namespace nb = nanobind;

/// `inputs` with axis 1 fitted to `width`: zeros appended at the end of every row, or the columns from `width`
/// on dropped. Decided once on the static width when it is known (no conditional in the computation), else
/// at run time by tf.cond(w < width, pad, tf.cond(w > width, truncate, keep)). `tf` is the TensorFlow module.
nb::object fit_width(nb::handle tf, nb::handle inputs, int64_t width);

}  // namespace korvane::tensorflow
