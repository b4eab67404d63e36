// korvane.storage.metrics_layout: the per-step training record of adaptive training.
//
// QuantumMetrics is a dataclass built from keywords only: ten named fields, then any further keyword,
// which becomes an attribute of the instance (shown by neither repr nor comparison).
#include "pyglue/pyglue.hpp"

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// Backs `__init__`. The ten named values arrive already bound, with the signature's defaults
// filled in, and are stored as they come: nothing here converts or checks them against the
// declared field types, so a string passed as `epoch` is kept as a string.
void metrics_init(nb::handle self, nb::object epoch, nb::object step, nb::object timestamp, nb::object train_loss,
                  nb::object grad_norm, nb::object gradient_variance, nb::object gradient_snr, nb::object circuit_depth,
                  nb::object entangling_gates, nb::object expressibility_score, nb::dict extra) {
    self.attr("epoch"_n) = epoch;
    self.attr("step"_n) = step;
    self.attr("timestamp"_n) = timestamp;
    self.attr("train_loss"_n) = train_loss;
    self.attr("grad_norm"_n) = grad_norm;
    self.attr("gradient_variance"_n) = gradient_variance;
    self.attr("gradient_snr"_n) = gradient_snr;
    self.attr("circuit_depth"_n) = circuit_depth;
    self.attr("entangling_gates"_n) = entangling_gates;
    self.attr("expressibility_score"_n) = expressibility_score;
    // Only keywords that match no named parameter land in `extra`, so this loop cannot overwrite
    // the ten fields set above. With the four required keywords plus `lr=0.01`, `extra` is `{"lr":
    // 0.01}` and the instance gains `lr`.
    for (auto [key, value] : extra) self.attr(key) = value;
}

void define_quantum_metrics(nb::module_& m) {
    auto kw = [](pyglue::field f) { return f.keyword_only(); };
    // Defaults stand twice, in the field list and in the `__init__` signature, and must agree;
    // `metrics_init` receives those of the signature. A new field needs an entry in both, plus a
    // parameter in the same position and an assignment in `metrics_init`. The first four have no
    // default, so leaving one out is a TypeError.
    pyglue::record_builder(m, "QuantumMetrics")
        .doc(
            "One training step's figures: epoch, step, wall-clock timestamp, loss, the gradient's norm, variance\n"
            "and signal-to-noise ratio, and the circuit's depth, entangling gates and expressibility (None\n"
            "without a circuit). Keywords only; further keywords become attributes.")
        .fields({kw({"epoch", "int"}), kw({"step", "int"}), kw({"timestamp", "float"}), kw({"train_loss", "float"}),
                 kw({"grad_norm", "float", nb::float_(0.0)}), kw({"gradient_variance", "float", nb::float_(0.0)}),
                 kw({"gradient_snr", "float", nb::float_(0.0)}), kw({"circuit_depth", "int", nb::int_(0)}),
                 kw({"entangling_gates", "int", nb::int_(0)}),
                 kw({"expressibility_score", "Optional[float]", nb::none()})})
        .def("__init__",
             {"self",
              "*",
              "epoch",
              "step",
              "timestamp",
              "train_loss",
              {"grad_norm", nb::float_(0.0)},
              {"gradient_variance", nb::float_(0.0)},
              {"gradient_snr", nb::float_(0.0)},
              {"circuit_depth", nb::int_(0)},
              {"entangling_gates", nb::int_(0)},
              {"expressibility_score", nb::none()},
              "**extra"},
             metrics_init)
        .finish();
}

}  // namespace

// Runs on import, so an error while the class is being built makes the import fail.
NB_MODULE(metrics_layout, m) {
    m.doc() = "The per-step training record of adaptive training.";
    define_quantum_metrics(m);
}
