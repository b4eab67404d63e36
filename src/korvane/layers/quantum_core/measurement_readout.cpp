// korvane.layers.quantum_core.measurement_readout: the readout layer that turns feature rows into class
// probabilities.
//
// Invariants:
// - Array arithmetic on the caller's thread; no circuit, no backend (`executor` stays None).
// - The computational readout scores only the first k = min(n_features, n_classes) classes, as
//   features[c] * cos(theta_q) + sin(theta_q) with q = c mod n_qubits, and 0 for the classes past the features:
//   the same values as the full 2^n_qubits logit vector cut to n_classes, without allocating it.
//   `_compute_logits` keeps its full length, computed as Python computes 2 ** n_qubits.
// - `readout_type`, `readout_params`, `n_qubits` and `n_classes` are read from the instance at each call;
//   an angle missing from `readout_params` counts as 0.0. Initial angles are 0.1 * numpy.random.randn() each.
// - A computational readout with n_qubits below 1, and either readout with n_classes below 1, is refused at
//   the call with ValueError.
#include "korvane/layers/quantum_core/sync_call.hpp"

#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
using namespace nb::literals;

namespace {

// Implements a Python class whose `__call__` runs `call_async`, which picks a scoring coroutine by
// the readout's name; that coroutine builds a score matrix and hands it to `_softmax`. Each of
// these hops is an attribute lookup on the instance, so a subclass can replace a stage. The
// layer's state is held in Python attributes rather than in a C++ object, so the constructor has
// to run before a call. The NumPy callables declared here are shared by the functions below and
// are filled in by the module initialiser before the class is defined.
pyglue::kept<> randn, asarray, zeros, concatenate, np_exp, np_max, np_sum, float64, float32, array_fn;

// The one place that spells the key, for example "readout_theta_3" for q = 3. Writer and reader
// must agree on it: a mismatch would raise nothing, because an absent key reads as angle 0.0.
std::string angle_key(int64_t q) { return "readout_theta_" + std::to_string(q); }

int64_t layer_int(nb::handle self, const pyglue::name& attr) { return pyglue::to_int(self.attr(attr), attr.c_str()); }

// Both readouts slice their input with min(width, n_classes). A negative count would make that
// slice count from the end (-1 keeps all but the last column), and a count of 0 would leave the
// softmax no column to take a maximum of.
void check_classes(int64_t n_classes) {
    if (n_classes < 1)
        pyglue::raise(PyExc_ValueError, "readout needs n_classes >= 1, got " + std::to_string(n_classes));
}

/// cos and sin of the angle of qubit q for q < count, missing angles taken as 0.0.
void readout_angles(nb::handle self, int64_t count, std::vector<double>& cosines, std::vector<double>& sines) {
    nb::object params = self.attr("readout_params"_n);
    nb::object get = params.attr("get"_n);
    nb::object zero = nb::float_(0.0);
    // The cast needs count >= 0. Callers ensure it by taking the minimum of a length and an
    // n_qubits they have already checked to be at least 1.
    cosines.resize(size_t(count));
    sines.resize(size_t(count));
    for (int64_t q = 0; q < count; ++q) {
        // The default angle 0.0 gives cosine 1 and sine 0, so a qubit without an entry passes its
        // features through as scores unchanged.
        const double theta = pyglue::to_float(get(nb::str(angle_key(q).c_str()), zero));
        cosines[size_t(q)] = std::cos(theta);
        sines[size_t(q)] = std::sin(theta);
    }
}

/// 2 ** n as Python computes it.
nb::object power_of_two(nb::handle n) { return pyglue::power(nb::int_(2), n); }

// Extra keyword arguments are accepted and dropped. The attributes are assigned before the size
// check, and `readout_type` is not checked here: an unknown name is refused at the call.
void readout_init(nb::handle self, int64_t n_qubits, int64_t n_classes, nb::str readout_type, nb::str backend,
                  nb::handle backend_instance, nb::dict) {
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("n_classes"_n) = n_classes;
    self.attr("readout_type"_n) = readout_type;
    self.attr("backend"_n) = backend;
    self.attr("backend_instance"_n) = backend_instance;
    // Kept as a Python number because the power can exceed int64. It is positive for negative
    // n_qubits too (2 ** -1 is 0.5), so n_classes <= 0 passes this comparison and is left to the
    // check at the call.
    nb::object max_classes = power_of_two(nb::int_(n_qubits));
    const bool too_many = pyglue::greater(nb::int_(n_classes), max_classes);
    if (too_many) {
        // The logarithm's argument is at least 1 here, since n_classes exceeds a positive power.
        // For 5 classes on 2 qubits, 5 > 4 and ceil(2.32) asks for 3 qubits.
        const int64_t min_qubits = int64_t(std::ceil(std::log2(double(n_classes))));
        pyglue::raise(PyExc_ValueError, "Need " + std::to_string(min_qubits) + " qubits for " +
                                            std::to_string(n_classes) + " classes, got " + std::to_string(n_qubits));
    }
    // This has to follow the assignment of `n_qubits`, which `_initialize_parameters` reads back
    // from the instance. An override of that method supplies the starting angles.
    self.attr("readout_params"_n) = self.attr("_initialize_parameters"_n)();
    self.attr("executor"_n) = nb::none();
}

nb::dict initialize_parameters(nb::handle self) {
    const int64_t n = layer_int(self, "n_qubits"_n);
    nb::dict params;
    nb::object scale = nb::float_(0.1);
    // One scalar is drawn per qubit, in ascending order, from NumPy's global random state, so
    // numpy.random.seed makes the angles repeatable. With n <= 0 the dict stays empty.
    for (int64_t q = 0; q < n; ++q)
        params[nb::str(angle_key(q).c_str())] = pyglue::multiply(nb::object(randn()), scale);
    return params;
}

// Replaces the whole mapping instead of merging into it. Keys are not checked: entries the scoring
// does not ask for are simply not read.
void set_parameters(nb::handle self, nb::dict params) { self.attr("readout_params"_n) = params; }

// The Python arguments are owning objects taken by value, because the coroutine frame must keep
// them alive across a suspension.
pyglue::task call_async(nb::object self, nb::object inputs, bool training) {
    const std::string type = pyglue::str(self.attr("readout_type"_n));
    if (type == "computational")
        co_return co_await pyglue::await(self.attr("_computational_readout"_n)(inputs, nb::bool_(training)));
    if (type == "expectation")
        co_return co_await pyglue::await(self.attr("_expectation_readout"_n)(inputs, nb::bool_(training)));
    pyglue::raise(PyExc_ValueError, "Unknown readout type: " + type);
}

/// Softmax of the scores of the first min(n_features, n_classes) classes, zeros for the rest, as float32.
pyglue::task computational_readout(nb::object self, nb::object inputs, bool) {
    const int64_t n_qubits = layer_int(self, "n_qubits"_n), n_classes = layer_int(self, "n_classes"_n);
    // n_qubits is the divisor in `c % n_qubits` below, so zero has to stop here. The constructor
    // does accept 0 qubits with one class, since 1 > 2 ** 0 is false.
    if (n_qubits < 1)
        pyglue::raise(PyExc_ValueError, "computational readout needs n_qubits >= 1, got " + std::to_string(n_qubits));
    check_classes(n_classes);
    nb::object shape = inputs.attr("shape"_n);
    // The copy loop treats the data as one flat matrix of batch rows, so exactly two dimensions
    // are required.
    if (nb::len(shape) != 2)
        pyglue::raise(PyExc_ValueError, "readout needs a two-dimensional input, got shape " + pyglue::str(shape));
    const int64_t batch = pyglue::to_int(shape[0], "batch_size"), width = pyglue::to_int(shape[1], "n_features");
    // An empty batch ends here with a float32 array of shape (0,), before an angle is read or the
    // softmax is called.
    if (batch == 0) co_return array_fn(nb::list(), "dtype"_a = float32.handle());
    // With 3 features and 5 classes k is 3, and classes 3 and 4 keep the score 0. That is a score,
    // not a probability: the softmax still gives them a share, and with no features at all it
    // gives every class 1 / n_classes.
    const int64_t k = std::min(width, n_classes);
    std::vector<double> cosines, sines;
    // No more than min(k, n_qubits) angles can be used. With k = 5 and 2 qubits, columns 0, 2 and
    // 4 share angle 0, and columns 1 and 3 share angle 1.
    readout_angles(self, std::min(k, n_qubits), cosines, sines);
    // Row-major (batch, n_classes) scores, zeros past the features.
    nb::object scores = zeros(nb::make_tuple(batch, n_classes), "dtype"_a = float64.handle());
    {
        // Only the first k columns are read: take them as C-contiguous float64 before converting anything.
        nb::object columns = inputs[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::slice(k))];
        // Both the dtype and the order matter, because the buffer is read below through a plain
        // double pointer. The slice has k columns, so a source row is k wide, not n_features wide.
        nb::object contiguous = asarray(columns, "dtype"_a = float64.handle(), "order"_a = "C");
        const pyglue::buffer_view in(contiguous, PyBUF_C_CONTIGUOUS);
        const pyglue::buffer_view out(scores, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        const double* src = static_cast<const double*>(in.data());
        double* dst = static_cast<double*>(out.data());
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t c = 0; c < k; ++c) {
                const size_t q = size_t(c % n_qubits);
                // The two strides differ. With k = 3 and n_classes = 5, row 1 column 2 is read
                // from src[5] and written to dst[7].
                dst[b * n_classes + c] = src[b * k + c] * cosines[q] + sines[q];
            }
    }
    // Scores stay in float64 through the softmax; narrowing to float32 comes last.
    nb::object probs = self.attr("_softmax"_n)(scores);
    co_return asarray(probs, "dtype"_a = float32.handle());
}

// Uses neither the angles nor n_qubits. Unlike the computational readout it does not convert the
// result, so the dtype is whatever `_softmax` returns.
pyglue::task expectation_readout(nb::object self, nb::object inputs, bool) {
    const int64_t n_classes = layer_int(self, "n_classes"_n);
    check_classes(n_classes);
    nb::object shape = inputs.attr("shape"_n);
    nb::object batch = shape[0];
    const int64_t width = pyglue::to_int(shape[1], "n_features");
    const int64_t k = std::min(width, n_classes);
    nb::object scores = inputs[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::slice(k))];
    // For 3 features and 5 classes this appends two zero columns. The float64 padding also
    // promotes a float32 input to float64, whereas an input that is wide enough keeps its own
    // dtype.
    if (k < n_classes) {
        nb::object pad = zeros(nb::make_tuple(batch, n_classes - k), "dtype"_a = float64.handle());
        scores = concatenate(nb::make_tuple(scores, pad), "axis"_a = 1);
    }
    co_return self.attr("_softmax"_n)(scores);
}

nb::object compute_logits(nb::handle self, nb::handle features) {
    const int64_t n_qubits = layer_int(self, "n_qubits"_n);
    if (n_qubits < 1)
        pyglue::raise(PyExc_ValueError, "computational readout needs n_qubits >= 1, got " + std::to_string(n_qubits));
    nb::object size = power_of_two(nb::int_(n_qubits));
    nb::object logits = zeros(size, "dtype"_a = float64.handle());
    const int64_t f = int64_t(nb::len(features));
    // Surplus on either side is ignored. With 2 qubits there are 4 logits: 6 features lose their
    // last two, and 3 features leave the last logit at 0.0.
    const int64_t m = std::min(f, pyglue::saturated(size));
    std::vector<double> cosines, sines;
    readout_angles(self, std::min(m, n_qubits), cosines, sines);
    for (int64_t i = 0; i < m; ++i) {
        const size_t q = size_t(i % n_qubits);
        // Elements are fetched one by one through Python indexing, so features may be any sequence
        // with a length, not just an array.
        const double value = pyglue::to_float(nb::object(features[nb::int_(i)])) * cosines[q] + sines[q];
        logits[nb::int_(i)] = nb::float_(value);
    }
    return logits;
}

// Subtracting the maximum makes the largest exponent 0, so for finite scores the exponentials
// cannot overflow and their sum is at least 1. Scores [1000, 1001] become exp(-1) and exp(0),
// giving about 0.269 and 0.731, where exp(1001) alone would be infinite.
nb::object softmax(nb::handle, nb::handle x) {
    const int64_t ndim = pyglue::to_int(x.attr("ndim"_n), "ndim");
    if (ndim == 1) {
        nb::object e = np_exp(pyglue::subtract(x, nb::object(np_max(x))));
        return pyglue::true_divide(e, nb::object(np_sum(e)));
    }
    // keepdims leaves shape (batch, 1), which broadcasts across each row. A plain (batch,) result
    // would be lined up with the class axis instead.
    nb::object top = np_max(x, "axis"_a = 1, "keepdims"_a = true);
    nb::object e = np_exp(pyglue::subtract(x, top));
    nb::object total = np_sum(e, "axis"_a = 1, "keepdims"_a = true);
    return pyglue::true_divide(e, total);
}

// The keys match constructor keywords, so the dict can be passed back to it. The angles and
// `backend_instance` are left out, so a layer rebuilt this way draws new angles.
nb::dict get_config(nb::handle self) {
    nb::dict config;
    for (const pyglue::name* key : {&"n_qubits"_n, &"n_classes"_n, &"readout_type"_n, &"backend"_n})
        config[*key] = self.attr(*key);
    return config;
}

// The argument lists must keep the order of the C++ parameters they are bound to.
void define_readout(nb::module_& m) {
    pyglue::class_builder(m, "QuantumReadout")
        .doc(
            "Readout layer: feature rows (batch, n_features) to class probabilities (batch, n_classes)\n\n"
            "\"computational\" scores class c as features[c] * cos(theta_q) + sin(theta_q), q = c mod n_qubits;\n"
            "\"expectation\" takes the first n_classes features as the scores. A softmax gives the probabilities.")
        .def("__init__",
             {"self",
              "n_qubits",
              "n_classes",
              {"readout_type", nb::str("computational")},
              {"backend", nb::str("ionq")},
              {"backend_instance", nb::none()},
              "**kwargs"},
             readout_init)
        .def("_initialize_parameters", {"self"}, initialize_parameters,
             "One angle 0.1 * numpy.random.randn() per qubit, under readout_theta_<q>")
        .def("set_parameters", {"self", "params"}, set_parameters, "Adopt params as the readout angles")
        .def("call_async", {"self", "inputs", {"training", nb::bool_(false)}}, call_async,
             "Class probabilities of a (batch, n_features) input")
        .def("__call__", {"self", "inputs", {"training", nb::bool_(false)}}, korvane::quantum_core::run_call_async,
             "Synchronous forward pass on the thread's event loop (not inside a running loop)")
        .def("_computational_readout", {"self", "inputs", {"training", nb::bool_(false)}}, computational_readout,
             "Softmax of the first n_classes angle-mapped scores, float32")
        .def("_expectation_readout", {"self", "inputs", {"training", nb::bool_(false)}}, expectation_readout,
             "Softmax of the first n_classes input columns, zero columns appended when narrower")
        .def("_compute_logits", {"self", "features"}, compute_logits,
             "The float64 logit vector of length 2^n_qubits of one feature vector")
        .def("_softmax", {"self", "x"}, softmax, "Stable softmax (along axis 1 for more than one dimension)")
        .def("get_config", {"self"}, get_config, "The layer's configuration")
        .finish();
}

}  // namespace

// The NumPy functions are looked up once at import, so replacing numpy.exp later does not affect
// this module.
NB_MODULE(measurement_readout, m) {
    m.doc() = "Quantum readout layer";
    nb::module_ np = nb::module_::import_("numpy");
    randn = np.attr("random"_n).attr("randn"_n);
    asarray = np.attr("asarray"_n);
    array_fn = np.attr("array"_n);
    zeros = np.attr("zeros"_n);
    concatenate = np.attr("concatenate"_n);
    np_exp = np.attr("exp"_n);
    np_max = np.attr("max"_n);
    np_sum = np.attr("sum"_n);
    float64 = np.attr("float64"_n);
    float32 = np.attr("float32"_n);
    define_readout(m);
}
