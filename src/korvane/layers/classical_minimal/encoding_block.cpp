// korvane.layers.classical_minimal.encoding_block: Encoding Layer - v4.1, the classical preprocessing step
// that normalizes every row and pads or cuts it to `target_dim` columns.
//
// Invariants:
// - Whole-batch NumPy steps only: one norm, one division, then at most one fill and one join, or one slice
//   (a view). "none" returns the caller's array when the width already fits; nothing casts the result.
// - The three settings are read from the instance at each call; the power-of-two warning belongs to
//   construction. A negative `target_dim` is refused at the call (NumPy would silently keep all but the
//   last columns).
#include "pyglue/numbers.hpp"
#include "pyglue/library_front.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

pyglue::kept<> norm, np_sum, np_abs, full, concatenate;

void encoding_init(nb::handle self, int64_t target_dim, nb::str normalization, double padding_value, nb::dict) {
    self.attr("target_dim"_n) = target_dim;
    self.attr("normalization"_n) = normalization;
    self.attr("padding_value"_n) = padding_value;
    if (target_dim > 0 && (target_dim & (target_dim - 1)) != 0) {
        const std::string text = "target_dim=" + std::to_string(target_dim) +
                                 " is not a power of 2. This may not align with qubit requirements.";
        pyglue::warn(PyExc_UserWarning, text);
    }
}

nb::object divide_by(nb::handle inputs, nb::handle norms) {
    nb::object shifted = pyglue::add(norms, nb::float_(1e-8));
    return pyglue::true_divide(inputs, shifted);
}

nb::object encode(nb::handle self, nb::handle inputs) {
    const int64_t target = pyglue::to_int(self.attr("target_dim"_n), "target_dim");
    if (target < 0) pyglue::raise(PyExc_ValueError, "target_dim must be non-negative, got " + std::to_string(target));
    nb::object in_shape = inputs.attr("shape"_n);
    if (nb::len(in_shape) < 2)
        pyglue::raise(PyExc_ValueError,
                      "encoding needs a (batch_size, input_dim) input, got shape " + pyglue::str(in_shape));
    const std::string normalization = pyglue::str(self.attr("normalization"_n));
    nb::object normalized;
    if (normalization == "l2")
        normalized = divide_by(inputs, norm(inputs, "axis"_a = 1, "keepdims"_a = true));
    else if (normalization == "l1")
        normalized = divide_by(inputs, np_sum(np_abs(inputs), "axis"_a = 1, "keepdims"_a = true));
    else if (normalization == "none")
        normalized = nb::borrow(inputs);
    else
        pyglue::raise(PyExc_ValueError, "Unknown normalization: " + normalization);

    nb::object shape = normalized.attr("shape"_n);
    const int64_t current = pyglue::to_int(shape[1], "input_dim");
    if (current < target) {
        nb::object padding = full(nb::make_tuple(shape[0], target - current), self.attr("padding_value"_n),
                                  "dtype"_a = normalized.attr("dtype"_n));
        return concatenate(nb::make_tuple(normalized, padding), "axis"_a = 1);
    }
    if (current > target)
        return normalized[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                         nb::slice(nb::none(), nb::int_(target), nb::none()))];
    return normalized;
}

nb::dict get_config(nb::handle self) {
    nb::dict config;
    for (const pyglue::name* key : {&"target_dim"_n, &"normalization"_n, &"padding_value"_n})
        config[*key] = self.attr(*key);
    return config;
}

void define_encoding_layer(nb::module_& m) {
    pyglue::class_builder(m, "EncodingLayer")
        .doc(
            "Encoding Layer - v4.1\n\n"
            "Normalizes each row (\"l2\", \"l1\" or \"none\"; the norm plus 1e-8 divides every row) and pads it with\n"
            "padding_value or cuts it to target_dim columns, typically 2^n_qubits for amplitude encoding.")
        .def("__init__",
             {"self", "target_dim", {"normalization", nb::str("l2")}, {"padding_value", nb::float_(0.0)}, "**kwargs"},
             encoding_init)
        .def("__call__", {"self", "inputs"}, encode, "The encoded (batch_size, target_dim) batch")
        .def("get_config", {"self"}, get_config, "The layer's configuration")
        .finish();
}

}  // namespace

NB_MODULE(encoding_block, m) {
    m.doc() = "Encoding Layer - v4.1";
    nb::module_ np = nb::module_::import_("numpy");
    norm = np.attr("linalg"_n).attr("norm"_n);
    np_sum = np.attr("sum"_n);
    np_abs = np.attr("abs"_n);
    full = np.attr("full"_n);
    concatenate = np.attr("concatenate"_n);
    define_encoding_layer(m);
}
