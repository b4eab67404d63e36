// korvane.kernels.learned_kernel: the trainable quantum kernel, its score function and its trainers.
//
// Invariants:
// - TrainableQuantumKernel sets parameterized_feature_map, parameters (a copy), n_qubits and _kernel_cache
//   before the base constructor runs; its bound feature map is a method of the kernel that reads
//   parameterized_feature_map and parameters at each call.
// - update_parameters stores a copy, rebuilds the bound feature map and empties _kernel_cache (the base's
//   state cache), so every score after a change uses the new parameters.
// - minimize, kernel_loss and kernel_target_alignment are looked up on this module at call time.
// - kernel_parameter_sensitivity gives the kernel back its parameters however it ends; train and
//   gradient_free_optimization leave a failing trial's parameters in place.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/arrays.hpp"

#include "kernel_states.hpp"
#include "imports.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::kernels::imports;
using namespace korvane::kernels;

namespace {

// Fits the parameters of a quantum feature map by scoring the kernel matrix it produces against
// labels. A trial sets the kernel's parameters, computes the matrix and passes it to kernel_loss;
// train gives the negated score to a SciPy minimiser, while the coordinate search and the
// sensitivity sweep compare or record the score directly. Scores are larger-is-better throughout,
// and the sign flips only at the minimiser's boundary. The module-level handles below are filled
// during module initialisation, before a kernel can be built.
pyglue::module_ref this_module;
pyglue::kept<> quantum_kernel;  // korvane.kernels.kernel_base.QuantumKernel
// Set once in define_trainable_kernel; bind_map pairs this one function with each kernel instance.
pyglue::kept<> bound_map;       // the function behind every kernel's bound feature map
pyglue::kept<> method_type;     // types.MethodType

// ---------------------------------------------------------------- TrainableQuantumKernel

nb::object bound_feature_map(nb::handle kernel, nb::handle x) {
    return kernel.attr("parameterized_feature_map"_n)(x, kernel.attr("parameters"_n));
}

// types.MethodType(function, self) makes an ordinary Python bound method, so calling it with x
// runs bound_feature_map(self, x). The method holds a reference to the kernel; once it is stored
// on that kernel the two form a cycle, which Python's cycle collector has to free.
nb::object bind_map(nb::handle self) { return method_type(bound_map.handle(), self); }

void trainable_init(nb::handle self, nb::handle parameterized_feature_map, nb::handle initial_parameters,
                    std::optional<nb::int_> n_qubits) {
    nb::object n = n_qubits ? nb::object(*n_qubits) : nb::none();
    self.attr("parameterized_feature_map"_n) = parameterized_feature_map;
    // The argument needs a copy() method, as lists and NumPy arrays have. Without the copy, a
    // caller editing its own array would change the kernel while cached states stayed in place.
    self.attr("parameters"_n) = initial_parameters.attr("copy"_n)();
    self.attr("n_qubits"_n) = n;
    self.attr("_kernel_cache"_n) = nb::dict();
    nb::object bound = bind_map(self);
    // Calls the base constructor on the class with self as first argument, the way
    // super().__init__ would, and passes None when no qubit count was given.
    quantum_kernel.handle().attr("__init__"_n)(self, bound, n);
}

void trainable_update_parameters(nb::handle self, nb::handle new_parameters) {
    // Copied for the same reason as in the constructor: a later in-place edit by the caller, or by
    // a minimiser that reuses its vector, must not reach the kernel past the cache clearing below.
    self.attr("parameters"_n) = new_parameters.attr("copy"_n)();
    self.attr("feature_map"_n) = bind_map(self);
    // Cached states belong to the old parameters. The dict is emptied in place, so other holders
    // of the same dict see it empty too.
    self.attr("_kernel_cache"_n).attr("clear"_n)();
}

// Hands out a copy, so changes to the result take effect only through update_parameters, which
// also clears the cache.
nb::object trainable_get_parameters(nb::handle self) { return self.attr("parameters"_n).attr("copy"_n)(); }

/// ValueError for a negative iteration count, which no minimiser can mean (0 is SciPy's to interpret).
void check_max_iter(nb::handle max_iter) {
    // Compares Python integers as objects, so the value is not narrowed to a C type for this test.
    if (pyglue::less(max_iter, nb::int_(0)))
        pyglue::raise(PyExc_ValueError, "max_iter must be at least 0, got " + pyglue::str(max_iter));
}

nb::object trainable_train(nb::handle self, nb::handle X_train, nb::handle y_train, nb::str loss_fn, nb::int_ max_iter,
                           nb::str method) {
    check_max_iter(max_iter);
    // Takes owning references, because the lambda below becomes a Python callable and must keep
    // its inputs alive for as long as it exists itself.
    nb::object kernel = nb::borrow(self), X = nb::borrow(X_train), y = nb::borrow(y_train);
    nb::object objective = pyglue::function(
        "objective", {"params"},
        [kernel, X, y, loss_fn](nb::handle params) -> nb::object {
            kernel.attr("update_parameters"_n)(params);
            nb::object K = kernel.attr("compute_matrix"_n)(X);
            // The minimiser looks for the smallest value, so a score of 0.7 is returned as -0.7.
            // The matrix is computed after update_parameters, hence at the trial point.
            return pyglue::negative(this_module.attr("kernel_loss"_n)(K, y, loss_fn));
        },
        "The negated kernel score at params.");
    nb::dict options;
    options["maxiter"_n] = max_iter;
    // The search starts from the kernel's current parameters, so a second train call continues
    // from where the first one ended.
    nb::object result = this_module.attr("minimize"_n)(objective, self.attr("parameters"_n), nb::arg("method") = method,
                                                       nb::arg("options") = options);
    nb::object x = result.attr("x"_n);
    // The last point the minimiser evaluated need not be its best one, so the kernel is set to x
    // explicitly.
    self.attr("update_parameters"_n)(x);
    nb::dict out;
    out["final_parameters"_n] = x;
    // Undoes the objective's negation: fun = -0.85 is reported as 0.85, so final_loss is a score
    // where larger is better.
    out["final_loss"_n] = pyglue::negative(result.attr("fun"_n));
    out["n_evaluations"_n] = result.attr("nfev"_n);
    out["success"_n] = result.attr("success"_n);
    return out;
}

void define_trainable_kernel(nb::module_& m) {
    // Has to be set before the first kernel is constructed, since the constructor binds this
    // function.
    bound_map = pyglue::function("feature_map", {"kernel", "x"}, bound_feature_map,
                                 "The kernel's parameterized feature map at its current parameters.");
    pyglue::class_builder cls(m, "TrainableQuantumKernel");
    cls.doc(
           "Quantum kernel whose feature map carries trainable parameters: feature_map(x) is\n"
           "parameterized_feature_map(x, parameters), read at each call.")
        .def("__init__", {"self", "parameterized_feature_map", "initial_parameters", {"n_qubits", nb::none()}},
             trainable_init)
        .def("update_parameters", {"self", "new_parameters"}, trainable_update_parameters,
             "Store a copy of new_parameters, rebind the feature map and empty the state cache.")
        .def("train",
             {"self",
              "X_train",
              "y_train",
              {"loss_fn", nb::str("alignment")},
              {"max_iter", nb::int_(100)},
              {"method", nb::str("COBYLA")}},
             trainable_train,
             "Maximise kernel_loss(compute_matrix(X_train), y_train, loss_fn) with scipy.optimize.minimize\n"
             "(options {'maxiter': max_iter}); the kernel ends on the minimiser's point. Returns final_parameters,\n"
             "final_loss, n_evaluations and success. A failing evaluation leaves its trial parameters.")
        .def("get_parameters", {"self"}, trainable_get_parameters, "A copy of the parameters.");
    // The base class handle must already be imported here, because it becomes the parent of the
    // new class.
    cls.finish({quantum_kernel.handle()});
}

// ---------------------------------------------------------------- module functions

nb::object optimize_kernel_parameters(nb::handle X, nb::handle y, nb::handle parameterized_feature_map,
                                      nb::handle initial_parameters, nb::str loss_fn, nb::int_ max_iter) {
    check_max_iter(max_iter);
    // Looks the class up on the module at call time. The new kernel gets no qubit count, so the
    // constructor's default None applies.
    nb::object kernel = this_module.attr("TrainableQuantumKernel"_n)(parameterized_feature_map, initial_parameters);
    nb::object result = kernel.attr("train"_n)(X, y, loss_fn, max_iter);
    return nb::make_tuple(result["final_parameters"_n], result["final_loss"_n]);
}

// Leave-one-out nearest neighbour: each sample takes the label of the other sample with the
// largest kernel value in its row, and the result is the share of rows where that label matches.
// The entry for the sample itself is masked, otherwise a large diagonal would let samples pick
// themselves.
double accuracy_score(const float_matrix& k, const std::vector<char>& same, size_t n) {
    if (n == 0) pyglue::raise(PyExc_ZeroDivisionError, "division by zero");
    size_t correct = 0;
    const double minus_inf = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        // np.argmax of row i with entry i set to -inf: the first largest entry, a NaN counting as largest.
        auto entry = [&](size_t j) { return j == i ? minus_inf : k.at(i, j); };
        size_t best = 0;
        double best_v = entry(0);
        for (size_t j = 1; j < n && !std::isnan(best_v); ++j) {
            const double v = entry(j);
            // The strict comparison keeps the first of equal entries. For i = 0 and the row [1,
            // 0.3, 0.8] the scan sees -inf, 0.3, 0.8 and ends on column 2.
            if (std::isnan(v) || v > best_v) {
                best = j;
                best_v = v;
            }
        }
        // With n = 1 the scan never moves off column 0, the sample itself, whose diagonal flag is
        // 1; that is how a single sample scores 1.0.
        if (same[i * n + best]) ++correct;
    }
    return double(correct) / double(n);
}

nb::object kernel_loss(nb::handle K, nb::handle y, nb::str loss_type) {
    const std::string_view type = pyglue::utf8(loss_type);
    if (type == "alignment") {
        // This matrix is a temporary built only for the NaN test; the alignment function receives
        // the caller's original K.
        refuse_nan(float_matrix(K), "K");
        return this_module.attr("kernel_target_alignment"_n)(K, y);
    }
    // An unknown name is refused before K and y are converted, so a misspelt type is reported
    // ahead of a shape error.
    if (type != "margin" && type != "accuracy")
        pyglue::raise(PyExc_ValueError, "Unknown loss type: " + std::string(type));
    const labelled_kernel lk(K, y);
    const float_matrix& k = lk.k;
    refuse_nan(k, "K");
    const std::vector<char>& same = lk.same;
    const size_t n = lk.n;
    if (type == "accuracy") return nb::float_(accuracy_score(k, same, n));
    const double value = lk.signed_sum();
    // Dividing a NumPy float means that an empty 0 x 0 matrix gives nan with NumPy's warning,
    // where a Python float would raise ZeroDivisionError. With n = 2 and a signed sum of 1.6 the
    // margin is 1.6 / 4 = 0.4.
    return pyglue::true_divide(imports::np_float64(value), nb::int_(n * n));
}

nb::object score(nb::handle kernel, nb::handle X, nb::handle y) {
    // Passes no loss type, so callers of this helper get kernel_loss's default, the alignment.
    return this_module.attr("kernel_loss"_n)(kernel.attr("compute_matrix"_n)(X), y);
}

// One iteration computes 1 + 2d scores for d parameters, each with a full kernel matrix: with d =
// 3 that is 7 matrices, or 350 over 50 iterations.
nb::object gradient_free_optimization(nb::handle X, nb::handle y, nb::handle kernel, pyglue::saturated_int iterations,
                                      double step_size) {
    // Probes for the methods up front, so an unsuitable object is refused before its parameters
    // are touched.
    for (const pyglue::name* method : {&"get_parameters"_n, &"update_parameters"_n, &"compute_matrix"_n})
        if (!pyglue::find_attr(kernel, method->handle()).is_valid())
            pyglue::raise(PyExc_TypeError,
                          "kernel must be a trainable kernel (get_parameters, update_parameters and "
                          "compute_matrix, as TrainableQuantumKernel has), got " +
                              pyglue::type_name(kernel) + " without " + method->c_str());
    nb::object params = kernel.attr("get_parameters"_n)();
    nb::object step = nb::float_(step_size);
    for (int64_t it = 0; it < iterations; ++it) {
        // The kernel holds params at this point, from get_parameters in the first round and from
        // the update at the end of the loop afterwards, so this is the score to beat.
        nb::object best = score(kernel, X, y);
        nb::object best_params = params.attr("copy"_n)();
        const size_t d = nb::len(params);
        for (size_t i = 0; i < d; ++i) {
            for (int sign : {+1, -1}) {
                // Trials start from params and not from best_params, so moves within an iteration
                // do not add up. With params [1, 2] and step 0.1 the trials are [1.1, 2], [0.9,
                // 2], [1, 2.1] and [1, 1.9].
                nb::object trial = params.attr("copy"_n)();
                nb::object at = nb::int_(i);
                nb::object old = trial[at];
                trial[at] = sign > 0 ? pyglue::add(old, step) : pyglue::subtract(old, step);
                kernel.attr("update_parameters"_n)(trial);
                nb::object s = score(kernel, X, y);
                // A tie keeps the earlier vector, and a comparison with NaN is false, so a NaN
                // score does not replace best.
                if (s > best) {
                    best = s;
                    best_params = trial;
                }
            }
        }
        params = best_params;
        // The kernel still holds the last trial tried, so it has to be moved to the chosen vector
        // even when nothing improved.
        kernel.attr("update_parameters"_n)(params);
    }
    return params;
}

// Gives each test sample the label of the training column with the largest value in its row, then
// returns the share that equals y_test. The number of test labels sets the rows read; further rows
// of K_test are ignored.
double kernel_base_svm_score(nb::handle, nb::handle K_test, nb::handle y_train, nb::handle y_test) {
    const std::vector<nb::object> train = items_of(y_train), test = items_of(y_test);
    const size_t n_test = test.size();
    if (n_test == 0) pyglue::raise(PyExc_ZeroDivisionError, "division by zero");
    const float_matrix k(K_test);
    size_t correct = 0;
    for (size_t i = 0; i < n_test; ++i) {
        if (i >= k.rows) pyglue::raise(PyExc_IndexError, "K_test has " + std::to_string(k.rows) + " rows");
        size_t best = 0;  // np.argmax: the first largest entry, a NaN counting as largest
        // Equal values keep the first column: the row [0.2, 0.9, 0.9] picks column 1. The scan
        // stops once the current best is NaN.
        for (size_t j = 1; j < k.cols && !std::isnan(k.at(i, best)); ++j) {
            const double v = k.at(i, j);
            if (std::isnan(v) || v > k.at(i, best)) best = j;
        }
        // Only the winning column needs a label, so surplus columns raise an error only when one
        // of them wins.
        if (best >= train.size())
            pyglue::raise(PyExc_IndexError, "K_test column " + std::to_string(best) + " has no training label");
        const bool r = train[best].equal(test[i]);
        correct += size_t(r);
    }
    return double(correct) / double(n_test);
}

nb::object kernel_parameter_sensitivity(nb::handle X, nb::handle y, nb::handle kernel, nb::int_ param_idx,
                                        nb::handle param_range) {
    nb::object saved = kernel.attr("get_parameters"_n)();
    // param_range must support len() as well as iteration. Slots start at 0.0 and keep that value
    // if iteration yields fewer items than len() reported.
    std::vector<double> losses(nb::len(param_range));
    try {
        size_t i = 0;
        for (nb::handle v : param_range) {
            // Each value is tried on a fresh copy of the saved vector, so only the entry at
            // param_idx differs between trials.
            nb::object params = saved.attr("copy"_n)();
            params[param_idx] = v;
            kernel.attr("update_parameters"_n)(params);
            nb::object s = score(kernel, X, y);
            const double d = pyglue::to_float(s);
            // Guards the write in case iteration yields more items than len() reported.
            if (i < losses.size()) losses[i] = d;
            ++i;
        }
    } catch (...) {
        // Restores before rethrowing, whichever step failed. If this update raises as well, its
        // error replaces the first one.
        kernel.attr("update_parameters"_n)(saved);
        throw;
    }
    kernel.attr("update_parameters"_n)(saved);
    return pyglue::numpy_array(std::move(losses));
}

void define_functions(nb::module_& m) {
    pyglue::def(m, "optimize_kernel_parameters",
                {"X",
                 "y",
                 "parameterized_feature_map",
                 "initial_parameters",
                 {"loss_fn", nb::str("alignment")},
                 {"max_iter", nb::int_(100)}},
                optimize_kernel_parameters,
                "Train a new TrainableQuantumKernel; (final parameters, final score). A negative max_iter is refused\n"
                "(ValueError); 0 and above are the minimiser's maxiter.");
    pyglue::def(m, "kernel_loss", {"K", "y", {"loss_type", nb::str("alignment")}}, kernel_loss,
                "A score of K against labels y, larger is better: 'alignment' (kernel_target_alignment), 'margin'\n"
                "(same-class minus other-class similarity over n^2) or 'accuracy' (leave-one-out 1-NN; a single\n"
                "sample scores 1.0). A K holding NaN is refused (ValueError).");
    pyglue::def(m, "gradient_free_optimization",
                {"X", "y", "kernel", {"n_iterations", nb::int_(50)}, {"step_size", nb::float_(0.1)}},
                gradient_free_optimization,
                "Coordinate search on the alignment score: per iteration every +-step_size move of one parameter\n"
                "from the same vector, keeping the best strict improvement. A failing trial leaves its parameters.\n"
                "kernel must offer get_parameters, update_parameters and compute_matrix (TypeError otherwise);\n"
                "n_iterations of 0 or less runs no iteration.");
    pyglue::def(m, "kernel_base_svm_score", {"K_train", "K_test", "y_train", "y_test"}, kernel_base_svm_score,
                "Accuracy of the 1-nearest-neighbour rule in kernel space (K_train is not used).");
    pyglue::def(m, "kernel_parameter_sensitivity", {"X", "y", "kernel", "param_idx", "param_range"},
                kernel_parameter_sensitivity,
                "The alignment score for each value of parameter param_idx; the kernel gets its parameters back\n"
                "however the sweep ends.");
}

}  // namespace

NB_MODULE(learned_kernel, m) {
    m.doc() = "Trainable quantum kernels, kernel scores and kernel training.";
    // The functions find kernel_loss, minimize and the kernel class through this handle, so it is
    // bound before anything is registered.
    this_module.bind(m);
    m.attr("np"_n) = pyglue::import("numpy");
    method_type = pyglue::import("types").attr("MethodType"_n);
    pyglue::import_names(m, "typing", {"Callable", "Optional", "Dict", "Tuple"});
    // minimize has to be an attribute of this module, because train looks it up here and not in
    // SciPy.
    pyglue::import_names(m, "scipy.optimize", {"minimize"});
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit"});
    // Fills the quantum_kernel handle and puts kernel_target_alignment on the module, where
    // kernel_loss looks for it.
    pyglue::import_names(m, "korvane.kernels.kernel_base",
                         {{"QuantumKernel", quantum_kernel}, "kernel_target_alignment"});
    // Runs after the base class import, since finishing the class needs quantum_kernel.
    define_trainable_kernel(m);
    define_functions(m);
}
