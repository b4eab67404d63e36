// korvane.layers.quantum_core.qubit_pooling: the pooling layer, which pools every run of `pool_size`
// neighbouring features of a row into one value by mean, max or sum.
//
// Invariants:
// - One reshape to (batch, n_features // pool_size, pool_size) and one NumPy reduction along axis 2 per call;
//   the result is always a new array. No circuit, no backend (`executor` stays None).
// - Integer division and remainder follow Python (ZeroDivisionError for a pool size of 0, floor semantics).
// - `pooling_type`, `aggregation` and `pool_size` are read from the instance at each call; the reshape comes
//   before the aggregation test, so a feature count that does not fit fails first.
#include "korvane/layers/quantum_core/sync_call.hpp"

#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

// Implements a Python pooling class in which `__call__` runs `call_async`, and both accepted
// pooling types end in `_measurement_pooling`, one directly and one through a forwarding method.
// The methods find each other by attribute lookup on the instance and keep their settings in
// Python attributes set by the constructor. The reductions declared here are filled in by the
// module initialiser before the class is defined.
pyglue::kept<> np_mean, np_max, np_sum;

// Extra keyword arguments are accepted and dropped. The pooling type and aggregation are stored
// unchecked, so an unknown name is refused at the call, not here.
void pooling_init(nb::handle self, int64_t n_qubits, int64_t pool_size, nb::str pooling_type, nb::str aggregation,
                  nb::str backend, nb::handle backend_instance, nb::dict) {
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("pool_size"_n) = pool_size;
    self.attr("pooling_type"_n) = pooling_type;
    self.attr("aggregation"_n) = aggregation;
    self.attr("backend"_n) = backend;
    self.attr("backend_instance"_n) = backend_instance;
    nb::int_ n(n_qubits), p(pool_size);
    // For 6 qubits and a pool size of 2 this stores 3. It is computed once, so assigning
    // `pool_size` later changes the pooling but not `output_qubits`.
    self.attr("output_qubits"_n) = pyglue::floor_divide(n, p);
    nb::object rest = pyglue::remainder(n, p);
    // 7 qubits with a pool size of 2 leave remainder 1 and are refused. This concerns n_qubits
    // only; the feature count of an input is tested by the reshape at each call.
    if (pyglue::to_bool(rest))
        pyglue::raise(PyExc_ValueError, "n_qubits (" + std::to_string(n_qubits) + ") must be divisible by pool_size (" +
                                            std::to_string(pool_size) + ")");
    self.attr("executor"_n) = nb::none();
}

// The Python arguments are owning objects so that they outlive a suspension of the coroutine.
pyglue::task call_async(nb::object self, nb::object inputs, bool training) {
    if (pyglue::str(self.attr("pooling_type"_n)) == "partial_trace")
        co_return co_await pyglue::await(self.attr("_partial_trace_pooling"_n)(inputs, nb::bool_(training)));
    if (pyglue::str(self.attr("pooling_type"_n)) == "measurement")
        co_return co_await pyglue::await(self.attr("_measurement_pooling"_n)(inputs, nb::bool_(training)));
    pyglue::raise(PyExc_ValueError, "Unknown pooling type: " + pyglue::str(self.attr("pooling_type"_n)));
}

// Forwards through the instance, so overriding `_measurement_pooling` changes both pooling types.
pyglue::task partial_trace_pooling(nb::object self, nb::object inputs, bool training) {
    co_return co_await pyglue::await(self.attr("_measurement_pooling"_n)(inputs, nb::bool_(training)));
}

pyglue::task measurement_pooling(nb::object self, nb::object inputs, bool) {
    nb::object shape = inputs.attr("shape"_n);
    // Two axes are needed for shape[0] and shape[1]. Further axes pass this test but survive the
    // reshape only when they add no elements: (2, 6, 1) fits, while (2, 6, 4) has 48 values for 12
    // places and raises.
    if (nb::len(shape) < 2)
        pyglue::raise(PyExc_ValueError,
                      "pooling needs an input of shape (batch_size, n_features, ...), got shape " + pyglue::str(shape));
    nb::object pool_size = self.attr("pool_size"_n);
    // Rounding down does not drop leftovers. With 7 features and a pool size of 2 there are 3
    // groups, which hold 6 values per row, so the reshape raises instead of losing the seventh.
    nb::object groups = pyglue::floor_divide(nb::object(shape[1]), pool_size);
    nb::object grouped = inputs.attr("reshape"_n)(nb::make_tuple(shape[0], groups, pool_size));
    const std::string aggregation = pyglue::str(self.attr("aggregation"_n));
    // Axis 2 runs over the members of one group. The row [1, 3, 5, 7, 2, 4] with a pool size of 2
    // becomes [[1, 3], [5, 7], [2, 4]] and its mean is [2, 6, 3]. The dtype follows NumPy: the
    // mean of integers is float64, while max keeps the input's type.
    if (aggregation == "mean") co_return np_mean(grouped, "axis"_a = 2);
    if (aggregation == "max") co_return np_max(grouped, "axis"_a = 2);
    if (aggregation == "sum") co_return np_sum(grouped, "axis"_a = 2);
    pyglue::raise(PyExc_ValueError, "Unknown aggregation: " + aggregation);
}

// `output_qubits` is not a constructor keyword. When this dict is passed back it lands in the
// ignored extra arguments and is computed afresh. `backend_instance` is left out and has to be
// supplied again.
nb::dict get_config(nb::handle self) {
    nb::dict config;
    for (const pyglue::name* key :
         {&"n_qubits"_n, &"pool_size"_n, &"pooling_type"_n, &"aggregation"_n, &"backend"_n, &"output_qubits"_n})
        config[*key] = self.attr(*key);
    return config;
}

// The order of names in each argument list must match the bound C++ function.
void define_pooling(nb::module_& m) {
    pyglue::class_builder(m, "QuantumPooling")
        .doc(
            "Pooling layer: every run of pool_size neighbouring features becomes their mean, max or sum\n\n"
            "\"measurement\" and \"partial_trace\" pool the classical feature values identically.")
        .def("__init__",
             {"self",
              "n_qubits",
              {"pool_size", nb::int_(2)},
              {"pooling_type", nb::str("measurement")},
              {"aggregation", nb::str("mean")},
              {"backend", nb::str("ionq")},
              {"backend_instance", nb::none()},
              "**kwargs"},
             pooling_init)
        .def("call_async", {"self", "inputs", {"training", nb::bool_(false)}}, call_async,
             "The pooled (batch_size, n_features // pool_size) array")
        .def("_partial_trace_pooling", {"self", "inputs", {"training", nb::bool_(false)}}, partial_trace_pooling,
             "The same as measurement pooling")
        .def("_measurement_pooling", {"self", "inputs", {"training", nb::bool_(false)}}, measurement_pooling,
             "Contiguous groups of pool_size features reduced by the aggregation")
        .def("get_config", {"self"}, get_config, "The layer's configuration")
        .def("__call__", {"self", "inputs", {"training", nb::bool_(false)}}, korvane::quantum_core::run_call_async,
             "Synchronous forward pass on the thread's event loop (not inside a running loop)")
        .finish();
}

}  // namespace

// The reductions are fetched once at import, so replacing numpy.mean later has no effect here.
NB_MODULE(qubit_pooling, m) {
    m.doc() = "Quantum pooling layer";
    nb::module_ np = nb::module_::import_("numpy");
    np_mean = np.attr("mean"_n);
    np_max = np.attr("max"_n);
    np_sum = np.attr("sum"_n);
    define_pooling(m);
}
