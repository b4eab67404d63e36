// korvane.mitigation.noise_limit_extrapolation: zero-noise extrapolation by local unitary folding.
//
// Invariants:
// - Folding replaces every foldable gate G by G (G^-1 G)^n with n = trunc((factor - 1) / 2); the output shares
//   gate objects with the input, and a factor of 1.0 (or one that folds nothing) returns the input circuit
//   itself. The input circuit is never changed. Only H, X, Y, Z, CNOT, CZ, SWAP and RX, RY, RZ fold: lower a
//   circuit first, and bind its parameters first (an inverse negates the "angle").
// - A fold count that is not finite raises ValueError (NaN) or OverflowError (infinity), and a folded circuit
//   past max_folded_gates or past the memory available raises MemoryError; mitigate checks every factor that
//   way before its first executor call.
// - mitigate fits on the factors folding realises (1 or 2n + 1), averaging values that share one, and reports
//   them in ZNEResult.noise_factors (the extrapolator's own list when every factor is realised exactly).
// - Fits: NumPy's polyfit/polyval, with the degree lowered to the number of distinct factors minus one; SciPy's
//   curve_fit (imported at load) for the exponential model, through Python; Richardson by Neville's recurrence
//   at zero, which is Lagrange interpolation there.
// - Methods are found by attribute lookup on the instance, so overrides take effect. While amplify_noise and
//   _get_inverse_gate are the class's own, mitigate folds natively and makes each gate's inverse once, shared
//   by all its folds at every factor (the circuits and log lines are otherwise amplify_noise's).
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_writer.hpp"
#include "model/core_circuit.hpp"
#include "model/run_checks.hpp"
#include "imports.hpp"
#include "model/circuit_kinds.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::mitigation::imports;

namespace {

pyglue::module_ref this_module;
pyglue::kept<> unified_circuit, numpy, curve_fit, method_enum, exp_model;
const pyglue::logger log("korvane.mitigation.noise_limit_extrapolation");

/// A folded circuit holds at most this many gates (MemoryError beyond).
constexpr double max_folded_gates = double(uint64_t(1) << 31);

// ------------------------------------------------------------------ ExtrapolationMethod, ZNEResult

pyglue::record_type zne_result;

void define_types(nb::module_& m) {
    method_enum = pyglue::enumeration(m, "ExtrapolationMethod",
                                      {{"LINEAR", nb::str("linear")},
                                       {"POLYNOMIAL", nb::str("polynomial")},
                                       {"EXPONENTIAL", nb::str("exponential")},
                                       {"RICHARDSON", nb::str("richardson")}},
                                      nb::handle((PyObject*) &PyUnicode_Type));
    method_enum.handle().attr("__doc__"_n) = nb::str("Methods for extrapolating to zero noise.");
    zne_result = pyglue::record_builder(m, "ZNEResult")
                     .doc("Result from zero-noise extrapolation.")
                     .fields({{"mitigated_value", "float"},
                              {"raw_values", "List[float]"},
                              {"noise_factors", "List[float]"},
                              {"extrapolation_method", "str"},
                              {"fit_quality", "float"},
                              {"metadata", "Dict[str, Any]"}})
                     .finish();
}

// ------------------------------------------------------------------ construction and folding

void extrapolator_init(nb::handle self, std::optional<nb::list> noise_factors, nb::handle method,
                       nb::int_ polynomial_degree) {
    nb::list factors;
    if (noise_factors && nb::len(*noise_factors) != 0) {
        for (nb::handle f : *noise_factors) factors.append(f);
    } else {
        factors.append(1.0), factors.append(2.0), factors.append(3.0);
    }
    self.attr("extrapolation_method"_n) = method;
    self.attr("polynomial_degree"_n) = polynomial_degree;
    const nb::float_ one(1.0);
    bool has_one = false;
    for (nb::handle f : factors) {
        const bool ok = pyglue::greater_equal(f, one);
        if (!ok) pyglue::raise(PyExc_ValueError, "All noise factors must be >= 1.0");
    }
    for (nb::handle f : factors) has_one = has_one || f.equal(one);
    if (!has_one) {
        log.warning("Adding baseline noise factor 1.0");
        factors.insert(0, one);
    }
    // Distinct values, the first of equal ones kept (as a set keeps it), then sorted ascending.
    nb::list distinct;
    for (nb::handle f : factors) {
        bool seen = false;
        for (nb::handle d : distinct) seen = seen || d.equal(f);
        if (!seen) distinct.append(f);
    }
    distinct.sort();
    self.attr("noise_factors"_n) = distinct;
}

/// trunc((factor - 1) / 2) as Python's int() gives it: ValueError for NaN, OverflowError for infinity.
nb::int_ fold_count(double factor) {
    return nb::borrow<nb::int_>(pyglue::checked(PyLong_FromDouble(std::trunc((factor - 1.0) * 0.5))));
}

/// The fold count of `factor` for a circuit of `gates` gates, with the folded size checked.
int64_t checked_folds(double factor, size_t gates) {
    nb::int_ n = fold_count(factor);
    const int64_t folds = pyglue::saturated(n);
    if (folds >= 1 && (2.0 * double(folds) + 1.0) * double(gates) > max_folded_gates)
        pyglue::raise(PyExc_MemoryError, "Folding " + std::to_string(gates) + " gates by the noise factor " +
                                             pyglue::float_repr(factor) + " makes a circuit too large");
    // Each entry of the folded gate list: its slot and the list's growth.
    if (folds >= 1)
        model::check_memory(
            (2 * uint64_t(folds) + 1) * gates, 16,
            "Folding " + std::to_string(gates) + " gates by the noise factor " + pyglue::float_repr(factor) + " needs");
    return folds;
}

nb::object gate_list(nb::handle circuit) { return pyglue::list_of(nb::object(circuit.attr("gates"_n))); }

nb::object get_inverse_gate(nb::handle self, nb::handle gate);
// The class's own amplify_noise and _get_inverse_gate, called natively while not overridden.
pyglue::kept<> own_amplify, own_inverse;

nb::object amplify_noise(nb::handle self, nb::handle circuit, double factor) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "ZeroNoiseExtrapolator.amplify_noise");
    if (factor == 1.0) return nb::borrow(circuit);
    nb::object gates = gate_list(circuit);
    const int64_t folds = checked_folds(factor, nb::len(gates));
    if (folds < 1) {
        log.warning("Noise factor " + pyglue::float_repr(factor) + " too small, using factor 1.0");
        return nb::borrow(circuit);
    }
    nb::dict kwargs;
    kwargs["n_qubits"_n] = circuit.attr("n_qubits"_n);
    nb::object out = unified_circuit.handle()(**kwargs);
    model::circuit_writer target(out);
    nb::object inverse_of = self.attr("_get_inverse_gate"_n);
    const bool own = pyglue::is_own_method(inverse_of, self, own_inverse.handle());
    for (nb::handle g : gates) {
        target.append(g);
        for (int64_t k = 0; k < folds; ++k) {
            nb::object inverse = own ? get_inverse_gate(self, g) : inverse_of(g);
            if (inverse.is_none()) continue;
            target.append(inverse);
            target.append(g);
        }
    }
    return out;
}

/// How a gate type folds.
enum class fold_kind : uint8_t { none, self_inverse, rotation };

fold_kind fold_kind_of(nb::handle gate_type) {
    const std::optional<native::gate_kind> k = model::find_core_gate_kind(gate_type);
    if (!k) return fold_kind::none;
    switch (*k) {
        case native::gate_kind::h:
        case native::gate_kind::x:
        case native::gate_kind::y:
        case native::gate_kind::z:
        case native::gate_kind::cnot:
        case native::gate_kind::cz:
        case native::gate_kind::swap:
            return fold_kind::self_inverse;
        case native::gate_kind::rx:
        case native::gate_kind::ry:
        case native::gate_kind::rz:
            return fold_kind::rotation;
        default:
            return fold_kind::none;
    }
}

/// The inverse of a foldable gate (the gate itself when self-inverse), or a null object.
nb::object inverse_or_null(nb::handle gate) {
    nb::object type = gate.attr("gate_type"_n);
    const fold_kind kind = fold_kind_of(type);
    if (kind == fold_kind::self_inverse) return nb::borrow(gate);
    if (kind != fold_kind::rotation) return nb::object();
    nb::object params = gate.attr("parameters"_n);
    nb::object inverse_params = nb::none();
    if (pyglue::to_bool(params)) {
        nb::object angle = pyglue::find_item(params, "angle"_n);
        if (!angle.is_valid()) angle = nb::float_(0.0);
        nb::dict p;
        p["angle"_n] = pyglue::negative(angle);
        inverse_params = p;
    }
    nb::dict kwargs;
    kwargs["gate_type"_n] = type;
    kwargs["targets"_n] = gate.attr("targets"_n);
    kwargs["controls"_n] = gate.attr("controls"_n);
    kwargs["parameters"_n] = inverse_params;
    return imports::korvane_core_circuit_model_Gate(**kwargs);
}

void log_unfoldable(nb::handle gate) {
    if (log.enabled(pyglue::logger::DEBUG))
        log.debug("Cannot fold gate " + pyglue::str(nb::object(gate.attr("gate_type"_n))) + ", skipping");
}

nb::object get_inverse_gate(nb::handle, nb::handle gate) {
    nb::object inverse = inverse_or_null(gate);
    if (inverse.is_valid()) return inverse;
    log_unfoldable(gate);
    return nb::none();
}

/// A new circuit of `circuit`'s width holding every gate of `gates` followed by `folds` pairs (inverse, gate),
/// the inverses given per gate (null: the gate does not fold, and each skipped fold is logged as a lookup
/// would log it).
nb::object folded_circuit(nb::handle circuit, nb::handle gates, const std::vector<nb::object>& inverses,
                          int64_t folds) {
    nb::dict kwargs;
    kwargs["n_qubits"_n] = circuit.attr("n_qubits"_n);
    nb::object out = unified_circuit.handle()(**kwargs);
    model::circuit_writer target(out);
    size_t i = 0;
    for (nb::handle g : gates) {
        const nb::object& inverse = inverses[i++];
        target.append(g);
        for (int64_t k = 0; k < folds; ++k) {
            if (!inverse.is_valid()) {
                log_unfoldable(g);
                continue;
            }
            target.append(inverse);
            target.append(g);
        }
    }
    return out;
}

// ------------------------------------------------------------------ fits

nb::object as_array(nb::handle values) {
    nb::dict kwargs;
    kwargs["dtype"_n] = numpy.handle().attr("float64"_n);
    return numpy.handle().attr("asarray"_n)(values, **kwargs);
}

/// The values of a float64 array (as_array's result), read through its buffer.
std::vector<double> doubles(nb::handle array) {
    using view = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
    view v;
    if (nb::try_cast<view>(array, v) && v.ndim() == 1) return std::vector<double>(v.data(), v.data() + v.size());
    std::vector<double> out;
    for (nb::handle x : array) out.push_back(pyglue::to_float(x));
    return out;
}

/// 1 - ss_res / ss_tot, or 0.0 when ss_tot is not positive (NaN included); not clamped.
double fit_quality(nb::handle y_array, nb::handle fitted_array) {
    const std::vector<double> y = doubles(y_array), f = doubles(fitted_array);
    if (y.size() != f.size()) pyglue::raise(PyExc_ValueError, "fitted values do not match the measured ones");
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= double(y.size());
    double ss_res = 0.0, ss_tot = 0.0;
    for (size_t k = 0; k < y.size(); ++k) {
        ss_res += (y[k] - f[k]) * (y[k] - f[k]);
        ss_tot += (y[k] - mean) * (y[k] - mean);
    }
    return ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
}

/// The number of distinct values of `x`.
size_t distinct_count(nb::handle x) { return nb::len(numpy.handle().attr("unique"_n)(x)); }

/// (value at 0, quality) of the least-squares polynomial of `degree`.
nb::tuple polynomial_fit(nb::handle x, nb::handle y, nb::handle degree) {
    nb::object coefficients = numpy.handle().attr("polyfit"_n)(x, y, degree);
    nb::object fitted = numpy.handle().attr("polyval"_n)(coefficients, x);
    const double quality = fit_quality(y, fitted);
    const size_t count = nb::len(coefficients);
    return nb::make_tuple(pyglue::to_float(coefficients[count - 1]), quality);
}

nb::tuple linear_extrapolation(nb::handle, nb::handle x_in, nb::handle y_in) {
    nb::object x = as_array(x_in), y = as_array(y_in);
    const size_t m = distinct_count(x);
    const int64_t degree = m == 0 ? 1 : std::min<int64_t>(1, int64_t(m) - 1);
    return polynomial_fit(x, y, nb::int_(degree));
}

nb::tuple polynomial_extrapolation(nb::handle self, nb::handle x_in, nb::handle y_in) {
    nb::object x = as_array(x_in), y = as_array(y_in);
    nb::int_ configured = pyglue::to_int_object(self.attr("polynomial_degree"_n), "polynomial_degree");
    const int64_t degree = pyglue::saturated(configured);
    const size_t m = distinct_count(x);
    if (m >= 1 && degree >= 0 && degree > int64_t(m) - 1) {
        const int64_t lowered = int64_t(m) - 1;
        log.warning("Polynomial degree " + pyglue::str(configured) + " lowered to " + std::to_string(lowered) +
                    " for " + std::to_string(m) + " noise factors");
        return polynomial_fit(x, y, nb::int_(lowered));
    }
    return polynomial_fit(x, y, configured);
}

/// a * exp(-b * x) + c, elementwise for an array x.
nb::object exp_func(nb::handle x, nb::handle a, nb::handle b, nb::handle c) {
    nb::object bx = pyglue::multiply(b, x);
    nb::object e = numpy.handle().attr("exp"_n)(pyglue::negative(bx));
    nb::object scaled = pyglue::multiply(a, e);
    return pyglue::add(scaled, c);
}

nb::tuple exponential_extrapolation(nb::handle self, nb::handle x_in, nb::handle y_in) {
    nb::object x = as_array(x_in), y = as_array(y_in);
    try {
        const size_t n = nb::len(y);
        if (n == 0) pyglue::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
        nb::object first = y[0], last = y[n - 1];
        nb::list p0;
        p0.append(pyglue::subtract(first, last));
        p0.append(0.5);
        p0.append(last);
        nb::dict kwargs;
        kwargs["p0"_n] = p0;
        kwargs["maxfev"_n] = 10000;
        nb::object fitted = curve_fit(exp_model.handle(), x, y, **kwargs);
        nb::object params = fitted[0];
        nb::object a = params[0], b = params[1], c = params[2];
        const double quality = fit_quality(y, exp_func(x, a, b, c));
        return nb::make_tuple(pyglue::to_float(a) + pyglue::to_float(c), quality);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log.warning("Exponential fit failed: " + pyglue::str(e.value()) + ", falling back to linear");
    }
    return nb::borrow<nb::tuple>(self.attr("_linear_extrapolation"_n)(x, y));
}

nb::tuple richardson_extrapolation(nb::handle, nb::handle x_in, nb::handle y_in) {
    const std::vector<double> x = doubles(as_array(x_in)), y = doubles(as_array(y_in));
    const size_t n = x.size();
    if (y.size() < std::max<size_t>(n, 1))
        pyglue::raise(PyExc_IndexError, "index " + std::to_string(y.size()) +
                                            " is out of bounds for axis 0 with size " + std::to_string(y.size()));
    if (n < 2) return nb::make_tuple(y[0], 1.0);
    // Neville's recurrence at zero: column i removes the error terms up to order i.
    std::vector<double> t(y.begin(), y.begin() + ptrdiff_t(n)), previous(n);
    double before_last = t[0];
    for (size_t i = 1; i < n; ++i) {
        previous = t;
        for (size_t j = 0; j + i < n; ++j) {
            const double r = x[j + i] / x[j];
            t[j] = (r * previous[j] - previous[j + 1]) / (r - 1.0);
        }
        if (i == n - 2) before_last = t[0];
    }
    const double value = t[0];
    double quality = 0.8;
    if (n > 2) {
        const double d = std::abs(value - before_last) / (std::abs(value) + 1e-10);
        const double q = 1.0 - d;
        quality = q > 0.0 ? q : 0.0;
    }
    return nb::make_tuple(value, quality);
}

nb::object extrapolate(nb::handle self, nb::list noise_factors, nb::list measured_values) {
    nb::object x = as_array(noise_factors), y = as_array(measured_values);
    nb::object method = self.attr("extrapolation_method"_n);
    nb::handle e = method_enum.handle();
    if (method.equal(e.attr("LINEAR"_n))) return self.attr("_linear_extrapolation"_n)(x, y);
    if (method.equal(e.attr("POLYNOMIAL"_n))) return self.attr("_polynomial_extrapolation"_n)(x, y);
    if (method.equal(e.attr("EXPONENTIAL"_n))) return self.attr("_exponential_extrapolation"_n)(x, y);
    if (method.equal(e.attr("RICHARDSON"_n))) return self.attr("_richardson_extrapolation"_n)(x, y);
    pyglue::raise(PyExc_ValueError, "Unknown extrapolation method: " + pyglue::str(method));
}

// ------------------------------------------------------------------ mitigate

/// The factor folding realises for `factor`: 1 when it folds nothing, else 2n + 1.
double realised_factor(double factor) {
    if (factor == 1.0) return 1.0;
    const int64_t folds = pyglue::saturated(fold_count(factor));
    return folds < 1 ? 1.0 : 2.0 * double(folds) + 1.0;
}

/// Python's `a, b = value`.
std::pair<nb::object, nb::object> unpack_two(nb::handle value) {
    nb::object items = pyglue::list_of(value);
    const size_t count = nb::len(items);
    if (count < 2)
        pyglue::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    if (count > 2) pyglue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

nb::object mitigate(nb::handle self, nb::handle circuit, nb::handle executor, std::optional<nb::dict> metadata) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "ZeroNoiseExtrapolator.mitigate");
    nb::object own = self.attr("noise_factors"_n);
    nb::object factors = pyglue::list_of(own);
    const size_t count = nb::len(factors);
    if (count == 0) pyglue::raise(PyExc_ValueError, "noise_factors is empty");
    // Every fold count and folded size is checked before the first run.
    nb::object snapshot = gate_list(circuit);
    const size_t gates = nb::len(snapshot);
    std::vector<double> realised(count);
    bool exact = true;
    for (size_t k = 0; k < count; ++k) {
        const double f = pyglue::to_float(factors[k]);
        if (f != 1.0) checked_folds(f, gates);
        realised[k] = realised_factor(f);
        exact = exact && realised[k] == f;
    }
    // With the class's own folding, each gate's inverse is made once and shared by all its folds at every
    // factor; the circuits are otherwise those amplify_noise makes, with the same log lines.
    nb::object amplify = self.attr("amplify_noise"_n);
    const bool native_fold = pyglue::is_own_method(amplify, self, own_amplify.handle()) &&
                             pyglue::is_own_method(self.attr("_get_inverse_gate"_n), self, own_inverse.handle());
    std::vector<nb::object> inverses;
    nb::list raw;
    for (size_t k = 0; k < count; ++k) {
        nb::object factor = factors[k];
        const double f = pyglue::to_float(factor);
        nb::object amplified;
        if (!native_fold) {
            amplified = amplify(circuit, factor);
        } else if (f == 1.0) {
            amplified = nb::borrow(circuit);
        } else if (const int64_t folds = checked_folds(f, nb::len(snapshot)); folds < 1) {
            log.warning("Noise factor " + pyglue::float_repr(f) + " too small, using factor 1.0");
            amplified = nb::borrow(circuit);
        } else {
            if (inverses.empty())
                for (nb::handle g : snapshot) inverses.push_back(inverse_or_null(g));
            amplified = folded_circuit(circuit, snapshot, inverses, folds);
        }
        if (realised[k] != f && f >= 3.0)
            log.warning("Noise factor " + pyglue::float_repr(f) + " realised as " +
                        std::to_string(int64_t(realised[k])) + " by folding");
        nb::object value = executor(amplified);
        raw.append(value);
        if (log.enabled(pyglue::logger::DEBUG))
            log.debug("Noise factor " + pyglue::str(factor) + ": value = " + pyglue::str(value));
    }
    nb::object fit, reported;
    if (exact) {
        fit = self.attr("extrapolate"_n)(own, raw);
        reported = own;
    } else {
        // The distinct realised factors, ascending, each with the mean of its values.
        std::vector<double> xs;
        for (double r : realised)
            if (std::find(xs.begin(), xs.end(), r) == xs.end()) xs.push_back(r);
        std::sort(xs.begin(), xs.end());
        nb::list fit_x, fit_y, per_call;
        for (double r : xs) {
            double sum = 0.0;
            size_t shared = 0;
            for (size_t k = 0; k < count; ++k)
                if (realised[k] == r) sum += pyglue::to_float(raw[k]), ++shared;
            fit_x.append(r);
            fit_y.append(sum / double(shared));
        }
        for (double r : realised) per_call.append(r);
        fit = self.attr("extrapolate"_n)(fit_x, fit_y);
        reported = per_call;
    }
    auto [value, quality] = unpack_two(fit);
    nb::object first = raw[0];
    nb::object improvement = pyglue::absolute(pyglue::subtract(value, first));
    // Formatted even when the line is not logged: a value that is no real number fails here, as specified.
    const std::string summary = "ZNE: raw=" + pyglue::format(first, ".4f") +
                                ", mitigated=" + pyglue::format(value, ".4f") +
                                ", improvement=" + pyglue::format(improvement, ".4f");
    log.info(summary);
    nb::object method = self.attr("extrapolation_method"_n);
    nb::object method_text = pyglue::find_attr(method, "value"_n);
    if (!method_text.is_valid() || !PyUnicode_Check(method_text.ptr())) method_text = nb::str(method);
    nb::object meta = metadata && nb::len(*metadata) != 0 ? nb::object(*metadata) : nb::object(nb::dict());
    return zne_result.make({{"mitigated_value", value},
                            {"raw_values", raw},
                            {"noise_factors", reported},
                            {"extrapolation_method", method_text},
                            {"fit_quality", quality},
                            {"metadata", meta}});
}

void define_extrapolator(nb::module_& m) {
    exp_model = pyglue::function("exp_func", {"x", "a", "b", "c"}, exp_func, "a * exp(-b * x) + c.", pyglue::plain,
                                 "korvane.mitigation.noise_limit_extrapolation",
                                 "ZeroNoiseExtrapolator._exponential_extrapolation.<locals>.exp_func");
    nb::object cls =
        pyglue::class_builder(m, "ZeroNoiseExtrapolator")
            .doc(
                "Zero-noise extrapolation: runs a circuit at several noise factors by local unitary folding (each\n"
                "foldable gate G becomes G (G^-1 G)^n, n = trunc((factor - 1) / 2), so the realised factors are 1, 3,\n"
                "5, ...) and extrapolates the measured values to zero noise. Only H, X, Y, Z, CNOT, CZ, SWAP and\n"
                "RX, RY, RZ fold: lower circuits to these gates and bind their parameters first.")
            .def("__init__",
                 {"self",
                  {"noise_factors", nb::none()},
                  {"extrapolation_method", method_enum.handle().attr("LINEAR"_n)},
                  {"polynomial_degree", nb::int_(2)}},
                 extrapolator_init)
            .def("amplify_noise", {"self", "circuit", "noise_factor"}, amplify_noise,
                 "The circuit folded for noise_factor: the input itself for a factor that folds nothing, else a new\n"
                 "circuit sharing its gate objects. ValueError for NaN, OverflowError for infinity, MemoryError for a\n"
                 "folded circuit of more than 2^31 gates.")
            .def("_get_inverse_gate", {"self", "gate"}, get_inverse_gate,
                 "The gate itself for a self-inverse type, a new rotation with the negated angle (and the gate's own\n"
                 "targets and controls) for RX, RY, RZ, else None.")
            .def("extrapolate", {"self", "noise_factors", "measured_values"}, extrapolate,
                 "(value at zero noise, fit quality) by the configured method.")
            .def("_linear_extrapolation", {"self", "x", "y"}, linear_extrapolation,
                 "Least-squares line (a constant for one distinct factor): (intercept, 1 - ss_res/ss_tot).")
            .def("_polynomial_extrapolation", {"self", "x", "y"}, polynomial_extrapolation,
                 "Least-squares polynomial of polynomial_degree, lowered (with a warning) to the number of distinct\n"
                 "factors minus one.")
            .def("_exponential_extrapolation", {"self", "x", "y"}, exponential_extrapolation,
                 "a exp(-b x) + c fitted by scipy.optimize.curve_fit from (y0 - y_last, 0.5, y_last); (a + c,\n"
                 "quality), or the linear result after a warning when the fit fails.")
            .def("_richardson_extrapolation", {"self", "x", "y"}, richardson_extrapolation,
                 "Richardson extrapolation by Neville's recurrence at zero (the Lagrange polynomial's value there).")
            .def("mitigate", {"self", "circuit", "executor", {"metadata", nb::none()}}, mitigate,
                 "ZNEResult of the executor's values at every noise factor, extrapolated on the factors folding\n"
                 "realises (values sharing one are averaged). Every factor is checked before the first run. Unless\n"
                 "amplify_noise or _get_inverse_gate is overridden, one inverse object per gate serves all its folds.")
            .finish();
    own_inverse = nb::object(cls.attr("__dict__"_n))["_get_inverse_gate"];
    own_amplify = nb::object(cls.attr("__dict__"_n))["amplify_noise"];
}

nb::object create_zne_mitigator(std::optional<nb::list> noise_factors, nb::str method, nb::int_ polynomial_degree) {
    nb::object member;
    for (nb::handle candidate : method_enum.handle())
        if (nb::object(candidate.attr("value"_n)).equal(method)) member = nb::borrow(candidate);
    if (!member.is_valid()) {
        log.warning("Unknown method '" + pyglue::str(method) + "', using 'linear'");
        member = method_enum.handle().attr("LINEAR"_n);
    }
    nb::dict kwargs;
    kwargs["noise_factors"_n] = noise_factors ? nb::object(*noise_factors) : nb::none();
    kwargs["extrapolation_method"_n] = member;
    kwargs["polynomial_degree"_n] = polynomial_degree;
    return this_module.attr("ZeroNoiseExtrapolator"_n)(**kwargs);
}

void define_factory(nb::module_& m) {
    pyglue::def(m, "create_zne_mitigator",
                {{"noise_factors", nb::none()}, {"method", nb::str("linear")}, {"polynomial_degree", nb::int_(2)}},
                create_zne_mitigator,
                "A ZeroNoiseExtrapolator for the method named by its value text ('linear' after a warning for any\n"
                "other text).");
}

}  // namespace

NB_MODULE(noise_limit_extrapolation, m) {
    m.doc() = "Zero-noise extrapolation by unitary folding.";
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    curve_fit = pyglue::import("scipy.optimize").attr("curve_fit"_n);
    m.attr("curve_fit"_n) = curve_fit.handle();
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, "GateType"});
    define_types(m);
    define_extrapolator(m);
    define_factory(m);
}
