// korvane/tensorflow/feature_width.cpp: the feature axis fitted to a width with TensorFlow operations. The
// decision never reads a tensor's value in C++, so it holds under tf.function as well as eagerly.
#include "korvane/tensorflow/feature_width.hpp"

namespace korvane::tensorflow {

namespace {

using namespace pyglue::literals;

// Fits the second axis by padding, slicing or passing the input through, either at once from the
// static shape or by handing branch callables to nested tf.cond calls. Both routes use the same
// two helpers, so they agree on the values. The callables capture owned references, which keeps
// the tensors alive for as long as TensorFlow holds the branches.
nb::object padded(nb::handle tf, nb::handle inputs, nb::handle extra) {
    nb::list paddings;
    paddings.append(nb::make_tuple(0, 0));
    paddings.append(nb::make_tuple(0, extra));
    return tf.attr("pad"_n)(inputs, paddings);
}

nb::object truncated(nb::handle inputs, int64_t width) {
    return inputs[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                 nb::slice(nb::none(), nb::int_(width), nb::none()))];
}

}  // namespace

nb::object fit_width(nb::handle tf, nb::handle inputs, int64_t width) {
    nb::object dims = inputs.attr("shape"_n);
    nb::object last = dims[nb::int_(-1)];
    if (!last.is_none()) {
        // For a width of 4, three columns gain one zero column, six lose the last two, and four
        // return the same object.
        const int64_t w = pyglue::scalar<int64_t>(last, "width");
        if (w < width) return padded(tf, inputs, nb::int_(width - w));
        if (w > width) return truncated(inputs, width);
        return nb::borrow(inputs);
    }
    nb::object t = nb::borrow(tf), x = nb::borrow(inputs);
    // Here w is a scalar tensor, so comparisons and the subtraction must be TensorFlow operations.
    nb::object w = tf.attr("shape"_n)(inputs)[nb::int_(1)];
    nb::object pad =
        pyglue::function("pad_inputs", {}, [t, x, w, width]() { return padded(t, x, t.attr("subtract"_n)(width, w)); });
    nb::object cut = pyglue::function("truncate_inputs", {}, [x, width]() { return truncated(x, width); });
    nb::object keep = pyglue::function("keep_inputs", {}, [x]() { return x; });
    nb::object rest = pyglue::function("fit_wider", {}, [t, w, cut, keep, width]() {
        return t.attr("cond"_n)(t.attr("greater"_n)(w, width), cut, keep);
    });
    return tf.attr("cond"_n)(tf.attr("less"_n)(w, width), pad, rest);
}

}  // namespace korvane::tensorflow
