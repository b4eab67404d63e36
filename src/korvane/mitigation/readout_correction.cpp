// korvane.mitigation.readout_correction: readout calibration through a caller's counts executor, and the
// correction of measured counts with it.
//
// Invariants:
// - Bit order: a bitstring's last character is qubit 0, and bit q of a state index is qubit q; every matrix is
//   [measured state index][prepared state index]. Keys for one state ("01" and "1") add up.
// - Keys are parsed in C++ without Python ints: leading zeros are skipped, a non-binary character raises
//   ValueError, a value of 2^n or more IndexError; no shift reaches 64 bits.
// - Sizes from n_qubits are checked before the first executor call: dense matrices hold at most
//   2^max_matrix_qubits rows, probability vectors 2^max_vector_qubits entries; beyond, MemoryError.
// - Executors run synchronously in the documented order and their errors pass through; calibrate stores a
//   record only after the whole calibration succeeded.
// - The tensored calibration inverts and conditions its 2x2 factors: the inverse of the Kronecker product is the
//   product of the inverses, its condition number the product of theirs, and it is singular when a factor is.
// - The least-squares factorisation of a record's confusion matrix is made once and kept on the mitigator,
//   keyed by the identity of the array object (reassigning the record's field or calibrating again renews it).
// - Methods reach each other through attribute lookup, so overrides take effect.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/arrays.hpp"
#include "native/linalg.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

pyglue::module_ref this_module;
pyglue::kept<> unified_circuit, gate_type_enum, numpy;
pyglue::record_type calibration_data, mitigation_result;
const pyglue::logger log("korvane.mitigation.readout_correction");

/// Dense 2^n x 2^n matrices are built for at most this many qubits (2^28 doubles, 2 GiB); probability vectors
/// for at most max_vector_qubits.
constexpr int64_t max_matrix_qubits = 14, max_vector_qubits = 30;

// ------------------------------------------------------------------ sizes and keys

/// n_qubits of the mitigator, checked against `limit`: ValueError below 0, MemoryError above the limit.
int qubits_of(nb::handle self, int64_t limit, const char* what) {
    nb::object value = self.attr("n_qubits"_n);
    nb::int_ n = pyglue::to_int_object(value, "n_qubits");
    const int64_t v = pyglue::saturated(n);
    if (v < 0) pyglue::raise(PyExc_ValueError, "n_qubits must be non-negative, got " + pyglue::str(n));
    if (v > limit)
        pyglue::raise(PyExc_MemoryError, std::string(what) + " for " + pyglue::str(n) +
                                             " qubits is too large (at most " + std::to_string(limit) + " qubits)");
    return int(v);
}

/// The UTF-8 text of a key; TypeError for anything but str.
std::string_view key_text(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        pyglue::raise(PyExc_TypeError, "Counts keys must be bitstrings, not " + pyglue::type_name(key));
    return pyglue::utf8(key);
}

[[noreturn]] void not_binary(nb::handle key) {
    pyglue::raise(PyExc_ValueError, "invalid literal for int() with base 2: " + pyglue::repr(key));
}

/// The state index of a bitstring on n qubits (the empty text is 0).
uint64_t state_index(nb::handle key, int n) {
    const std::string_view text = key_text(key);
    size_t i = 0;
    while (i < text.size() && text[i] == '0') ++i;
    uint64_t value = 0;
    size_t digits = 0;
    bool too_large = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '0' && c != '1') not_binary(key);
        if (++digits > size_t(n)) too_large = true;
        if (!too_large) value = value << 1 | uint64_t(c - '0');
    }
    if (too_large)
        pyglue::raise(PyExc_IndexError,
                      "bitstring " + pyglue::repr(key) + " names a state beyond " + std::to_string(n) + " qubits");
    return value;
}

/// Qubit q of a bitstring: its character q + 1 places from the end, 0 where the key is shorter. Every
/// character must be binary.
int qubit_reading(nb::handle key, int64_t q) {
    const std::string_view text = key_text(key);
    for (char c : text)
        if (c != '0' && c != '1') not_binary(key);
    return uint64_t(q) < text.size() ? text[text.size() - 1 - size_t(q)] - '0' : 0;
}

/// The (key, count) pairs of an executor's result: a dict, or any mapping through its items().
nb::object pairs_of(nb::handle counts) {
    if (PyDict_Check(counts.ptr())) return nb::borrow(counts);
    return counts.attr("items"_n)();
}

template <typename F>
void for_each_count(nb::handle counts, F&& f) {
    if (PyDict_Check(counts.ptr())) {
        for (auto [key, value] : nb::borrow<nb::dict>(counts)) {
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            f(k, v);
        }
        return;
    }
    for (nb::handle item : pairs_of(counts)) {
        nb::tuple t = nb::borrow<nb::tuple>(item);
        f(nb::object(t[0]), nb::object(t[1]));
    }
}

/// The sum of the counts, as Python adds them.
nb::object total_of(nb::handle counts) {
    nb::object total = nb::int_(0);
    for_each_count(counts, [&](nb::handle, nb::handle v) { total = pyglue::add(total, v); });
    return total;
}

/// count / total as Python's true division (ZeroDivisionError for a zero total).
double fraction(nb::handle count, nb::handle total) { return pyglue::to_float(pyglue::true_divide(count, total)); }

/// A count as a double when that is exact (a float, or an int below 2^53), so that sums and quotients in
/// double equal Python's.
std::optional<double> exact_double(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (!PyLong_CheckExact(v.ptr())) return std::nullopt;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return std::nullopt;
    return double(i);
}

/// The distribution of a count mapping over the 2^n states, keys of one state added up.
std::vector<double> probabilities_of(nb::handle counts, int n) {
    std::vector<double> p(size_t(1) << n, 0.0);
    if (nb::len(counts) == 0) return p;
    if (PyDict_Check(counts.ptr())) {
        // Plain ints and floats: the same sums and quotients in double, without Python arithmetic.
        std::vector<std::pair<uint64_t, double>> entries;
        entries.reserve(size_t(PyDict_Size(counts.ptr())));
        double total = 0.0;
        bool exact = true, all_int = true;
        for (auto [key, value] : nb::borrow<nb::dict>(counts)) {
            const std::optional<double> c = exact_double(value.ptr());
            if (!c) {
                exact = false;
                break;
            }
            all_int = all_int && PyLong_CheckExact(value.ptr());
            entries.emplace_back(state_index(key, n), *c);
            total += *c;
        }
        // An int total is exact below 2^53; a zero total takes the Python path for its error.
        if (exact && total != 0.0 && (!all_int || std::abs(total) <= 9007199254740992.0)) {
            for (const auto& [j, c] : entries) p[j] += c / total;
            return p;
        }
    }
    nb::object total = total_of(counts);
    for_each_count(counts, [&](nb::handle k, nb::handle v) { p[state_index(k, n)] += fraction(v, total); });
    return p;
}

// ------------------------------------------------------------------ arrays

nb::object square_array(std::vector<double>&& v, size_t d) {
    return pyglue::numpy_array(std::move(v)).attr("reshape"_n)(d, d);
}

using real_view = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

/// The entries of a float64 view of `value` (numpy.ascontiguousarray(value, dtype=float64)).
struct real_array {
    explicit real_array(nb::handle value)
        : held(numpy.handle().attr("ascontiguousarray"_n)(value, nb::arg("dtype") = numpy.handle().attr("float64"_n))),
          view(nb::cast<real_view>(held)) {}
    std::span<const double> data() const { return {view.data(), view.size()}; }
    size_t ndim() const { return view.ndim(); }
    size_t shape(size_t i) const { return view.shape(i); }
    nb::object held;
    real_view view;
};

/// A square matrix of 2^n rows from a record field, or ValueError.
real_array square_of(nb::handle value, size_t d, const char* field) {
    real_array a(value);
    if (a.ndim() != 2 || a.shape(0) != d || a.shape(1) != d)
        pyglue::raise(PyExc_ValueError,
                      std::string(field) + " must be a " + std::to_string(d) + " x " + std::to_string(d) + " matrix");
    return a;
}

// ------------------------------------------------------------------ records

void define_records(nb::module_& m) {
    calibration_data = pyglue::record_builder(m, "CalibrationData")
                           .doc("A readout calibration: matrices indexed [measured][prepared] by state index.")
                           .fields({{"confusion_matrix", "np.ndarray"},
                                    {"mitigation_matrix", "np.ndarray"},
                                    {"n_qubits", "int"},
                                    {"condition_number", "float"},
                                    {"tensored", "bool"}})
                           .finish();
    mitigation_result = pyglue::record_builder(m, "MitigationResult")
                            .doc("Readout-corrected probabilities with the raw ones and their distance.")
                            .fields({{"mitigated_probabilities", "np.ndarray"},
                                     {"raw_probabilities", "np.ndarray"},
                                     {"total_variation_distance", "float"},
                                     {"condition_number", "float"},
                                     {"metadata", "Dict[str, Any]"}})
                            .finish();
}

// ------------------------------------------------------------ MeasurementErrorMitigator

/// The least-squares factorisation of one confusion matrix, with the array object it was made from.
struct solver_cache {
    ~solver_cache() {
        if (array && Py_IsInitialized()) {
            PyGILState_STATE s = PyGILState_Ensure();
            Py_DECREF(array);
            PyGILState_Release(s);
        }
    }
    PyObject* array = nullptr;  // strong reference: its identity stays unique while cached
    std::optional<native::least_squares> solver;
};
const pyglue::native_state<solver_cache> solver_state{"_least_squares"};

void mitigator_init(nb::handle self, nb::int_ n_qubits, bool tensored, nb::int_ shots) {
    self.attr("n_qubits"_n) = n_qubits;
    self.attr("tensored"_n) = nb::bool_(tensored);
    self.attr("shots_per_calibration"_n) = shots;
    self.attr("calibration_data"_n) = nb::none();
    solver_state.emplace(self);
}

nb::object empty_circuit(int n) {
    nb::dict kwargs;
    kwargs["n_qubits"_n] = n;
    return unified_circuit.handle()(**kwargs);
}

void add_x(nb::handle circuit, int64_t q) {
    nb::list targets;
    targets.append(nb::int_(q));
    nb::dict kwargs;
    kwargs["targets"_n] = targets;
    circuit.attr("add_gate"_n)(gate_type_enum.handle().attr("X"_n), **kwargs);
}

/// The fraction of shots reading qubit q as 0.
double zero_fraction(nb::handle counts, int64_t q) {
    nb::object total = total_of(counts), zeros = nb::int_(0);
    for_each_count(counts, [&](nb::handle k, nb::handle v) {
        if (qubit_reading(k, q) == 0) zeros = pyglue::add(zeros, v);
    });
    return fraction(zeros, total);
}

nb::object calibrate_single_qubit(nb::handle self, nb::int_ qubit_index, nb::handle executor) {
    const int64_t q = pyglue::saturated(qubit_index);
    if (q < 0) pyglue::raise(PyExc_ValueError, "qubit_index must be non-negative, got " + pyglue::str(qubit_index));
    const int n = qubits_of(self, std::numeric_limits<int>::max(), "A calibration circuit");
    nb::object zeros = executor(empty_circuit(n));
    const double p00 = zero_fraction(zeros, q);
    nb::object flipped = empty_circuit(n);
    add_x(flipped, q);
    nb::object ones = executor(flipped);
    const double p01 = zero_fraction(ones, q);
    return square_array({p00, p01, 1.0 - p00, 1.0 - p01}, 2);
}

/// The inversion and conditioning steps: (mitigation matrix, condition number), with their warnings.
std::pair<nb::object, double> invert(const std::vector<double>& m, size_t d) {
    std::optional<std::vector<double>> inverse;
    double condition = std::numeric_limits<double>::infinity();
    {
        nb::gil_scoped_release unlocked;
        inverse = native::inverse(m, d);
        if (inverse) condition = native::condition_number(m, d);
    }
    if (!inverse) {
        log.warning("Confusion matrix singular, using pseudo-inverse");
        nb::gil_scoped_release unlocked;
        inverse = native::real_pseudo_inverse(m, d);
    }
    if (condition > 100.0)
        log.warning("High condition number " + pyglue::format_float(condition, ".2f") +
                    " - mitigation may amplify statistical noise");
    return {square_array(std::move(*inverse), d), condition};
}

nb::object make_calibration(std::vector<double> confusion, size_t d, nb::handle self, bool tensored) {
    std::vector<double> copy = confusion;
    auto [mitigation, condition] = invert(confusion, d);
    return calibration_data.make({square_array(std::move(copy), d), mitigation, self.attr("n_qubits"_n),
                                  nb::float_(condition), nb::bool_(tensored)});
}

nb::object calibrate_tensored(nb::handle self, nb::handle executor) {
    const int n = qubits_of(self, max_matrix_qubits, "A tensored confusion matrix");
    if (n < 1) pyglue::raise(PyExc_ValueError, "Tensored calibration needs at least one qubit");
    log.info("Calibrating " + std::to_string(n) + " qubits (tensored mode)");
    nb::object single = self.attr("calibrate_single_qubit"_n);
    std::vector<std::vector<double>> singles;
    for (int q = 0; q < n; ++q) {
        nb::object mq = single(q, executor);
        if (log.enabled(pyglue::logger::DEBUG))
            log.debug("Qubit " + std::to_string(q) + " confusion matrix:\n" + pyglue::str(mq));
        real_array a = square_of(mq, 2, "A single-qubit confusion matrix");
        singles.emplace_back(a.data().begin(), a.data().end());
    }
    // M(n-1) (x) ... (x) M(0); its inverse is the product of the factors' inverses and its condition number
    // the product of theirs, and it is exactly singular when a factor is.
    std::vector<double> full = singles[0], inverse;
    double condition = 1.0;
    bool singular = false;
    std::vector<std::vector<double>> inverses;
    for (const std::vector<double>& m : singles) {
        std::optional<std::vector<double>> inv = native::inverse(m, 2);
        if (!inv) {
            singular = true;
            break;
        }
        condition *= native::condition_number(m, 2);
        inverses.push_back(std::move(*inv));
    }
    size_t d = 2;
    {
        nb::gil_scoped_release unlocked;
        for (size_t q = 1; q < singles.size(); ++q, d *= 2) full = native::kron(singles[q], 2, full, d);
        if (!singular) {
            inverse = inverses[0];
            for (size_t q = 1, k = 2; q < inverses.size(); ++q, k *= 2)
                inverse = native::kron(inverses[q], 2, inverse, k);
        }
    }
    if (singular) return make_calibration(std::move(full), d, self, true);
    if (condition > 100.0)
        log.warning("High condition number " + pyglue::format_float(condition, ".2f") +
                    " - mitigation may amplify statistical noise");
    return calibration_data.make({square_array(std::move(full), d), square_array(std::move(inverse), d),
                                  self.attr("n_qubits"_n), nb::float_(condition), nb::bool_(true)});
}

nb::object calibrate_full(nb::handle self, nb::handle executor) {
    const int n = qubits_of(self, max_matrix_qubits, "A full confusion matrix");
    const size_t d = size_t(1) << n;
    log.info("Calibrating " + std::to_string(n) + " qubits (full mode, " + std::to_string(d) + " states)");
    std::vector<double> m(d * d, 0.0);
    for (size_t i = 0; i < d; ++i) {
        nb::object circuit = empty_circuit(n);
        for (int q = 0; q < n; ++q)
            if (i >> q & 1) add_x(circuit, q);
        nb::object counts = executor(circuit);
        if (nb::len(counts) == 0) continue;
        nb::object total = total_of(counts);
        for_each_count(counts, [&](nb::handle k, nb::handle v) { m[state_index(k, n) * d + i] += fraction(v, total); });
    }
    return make_calibration(std::move(m), d, self, false);
}

nb::object calibrate(nb::handle self, nb::handle executor) {
    nb::object record = pyglue::to_bool(self.attr("tensored"_n)) ? self.attr("calibrate_tensored"_n)(executor)
                                                                 : self.attr("calibrate_full"_n)(executor);
    self.attr("calibration_data"_n) = record;
    return self.attr("calibration_data"_n);
}

nb::list get_calibration_circuits(nb::handle self) {
    nb::list out;
    if (pyglue::to_bool(self.attr("tensored"_n))) {
        const int n = qubits_of(self, std::numeric_limits<int>::max() / 2, "The calibration circuits");
        for (int q = 0; q < n; ++q) {
            out.append(empty_circuit(n));
            nb::object c = empty_circuit(n);
            add_x(c, q);
            out.append(c);
        }
        return out;
    }
    const int n = qubits_of(self, max_matrix_qubits, "The full calibration circuits");
    for (size_t i = 0; i < (size_t(1) << n); ++i) {
        nb::object c = empty_circuit(n);
        for (int q = 0; q < n; ++q)
            if (i >> q & 1) add_x(c, q);
        out.append(c);
    }
    return out;
}

nb::object counts_to_probabilities(nb::handle self, nb::handle given) {
    nb::dict counts = pyglue::expect_mapping(given, "counts");
    return pyglue::numpy_array(probabilities_of(counts, qubits_of(self, max_vector_qubits, "A probability vector")));
}

nb::dict probabilities_to_counts(nb::handle self, nb::handle probabilities, nb::int_ shots) {
    nb::object width = pyglue::to_int_object(self.attr("n_qubits"_n), "n_qubits");
    nb::dict out;
    nb::str spec = nb::str(("0" + pyglue::str(width) + "b").c_str());
    if (pyglue::saturated(width) <= 0) spec = nb::str("b");
    size_t i = 0;
    for (nb::handle v : probabilities) {
        if (pyglue::to_float(v) > 1e-10) {
            nb::object product = pyglue::multiply(v, shots);
            out[pyglue::formatted(nb::int_(i), spec)] = nb::int_(product);
        }
        ++i;
    }
    return out;
}

/// x = solution of confusion . x = raw of minimum norm, from the factorisation kept for this array.
std::vector<double> least_squares_solution(nb::handle self, nb::handle confusion, const std::vector<double>& raw) {
    // A subclass that skipped the base __init__ gets its cache on first use.
    if (!pyglue::find_attr(self, nb::str("_least_squares")).is_valid()) solver_state.emplace(self);
    solver_cache& cache = solver_state.get(self);
    const size_t d = raw.size();
    if (cache.array != confusion.ptr() || !cache.solver || cache.solver->size() != d) {
        real_array a = square_of(confusion, d, "confusion_matrix");
        std::optional<native::least_squares> made;
        {
            nb::gil_scoped_release unlocked;
            made.emplace(a.data(), d);
        }
        cache.solver = std::move(made);
        Py_XDECREF(cache.array);
        cache.array = confusion.inc_ref().ptr();
    }
    return cache.solver->solve(raw);
}

nb::object mitigate_counts(nb::handle self, nb::handle given, nb::str method) {
    nb::dict measured_counts = pyglue::expect_mapping(given, "measured_counts");
    nb::object record = self.attr("calibration_data"_n);
    if (record.is_none()) pyglue::raise(PyExc_ValueError, "Must calibrate before mitigation");
    const int n = qubits_of(self, max_vector_qubits, "A probability vector");
    if (nb::len(measured_counts) == 0) pyglue::raise(PyExc_ValueError, "measured_counts is empty");
    std::vector<double> raw = probabilities_of(measured_counts, n);
    const size_t d = raw.size();
    const std::string name = pyglue::to_string(method, "method");
    std::vector<double> x;
    if (name == "inversion") {
        real_array a = square_of(record.attr("mitigation_matrix"_n), d, "mitigation_matrix");
        nb::gil_scoped_release unlocked;
        x = native::multiply(a.data(), d, raw);
    } else if (name == "least_squares") {
        x = least_squares_solution(self, record.attr("confusion_matrix"_n), raw);
    } else {
        pyglue::raise(PyExc_ValueError, "Unknown method: " + name);
    }
    double total = 0.0;
    for (double& v : x) {
        v = std::max(v, 0.0);
        total += v;
    }
    if (!(total > 0.0) || !std::isfinite(total))
        pyglue::raise(PyExc_ValueError, "Mitigated distribution has zero total after clipping");
    double tvd = 0.0;
    for (size_t i = 0; i < d; ++i) {
        x[i] /= total;
        tvd += std::abs(x[i] - raw[i]);
    }
    tvd *= 0.5;
    nb::object condition = record.attr("condition_number"_n);
    log.info("Mitigation: TVD=" + pyglue::format_float(tvd, ".4f") + ", condition=" + pyglue::format(condition, ".2f"));
    nb::dict metadata;
    metadata["method"] = method;
    metadata["n_qubits"] = self.attr("n_qubits"_n);
    metadata["tensored"] = record.attr("tensored"_n);
    return mitigation_result.make(
        {pyglue::numpy_array(std::move(x)), pyglue::numpy_array(std::move(raw)), nb::float_(tvd), condition, metadata});
}

nb::object mitigate(nb::handle self, nb::handle measured_counts, nb::str method) {
    return self.attr("mitigate_counts"_n)(pyglue::expect_mapping(measured_counts, "measured_counts"), method);
}

void define_mitigator(nb::module_& m) {
    const nb::object least = nb::str("least_squares");
    pyglue::class_builder(m, "MeasurementErrorMitigator")
        .doc(
            "Readout-error mitigation from calibration runs of a counts executor (UnifiedCircuit -> {bitstring:\n"
            "count}). A bitstring's last character is qubit 0 and bit q of a state index is qubit q; keys naming\n"
            "one state add up. Tensored mode runs 2n circuits and assumes independent errors; full mode runs one\n"
            "circuit per basis state. Dense matrices are built for at most 14 qubits (MemoryError beyond).")
        .def("__init__",
             {"self", "n_qubits", {"tensored", nb::bool_(true)}, {"shots_per_calibration", nb::int_(10000)}},
             mitigator_init)
        .def("calibrate_single_qubit", {"self", "qubit_index", "executor"}, calibrate_single_qubit,
             "The 2x2 [read][prepared] matrix of one qubit from an all-zeros run and a run with X on it; qubit q of\n"
             "a key is its character q + 1 places from the end (0 where the key is shorter).")
        .def("calibrate_tensored", {"self", "executor"}, calibrate_tensored,
             "CalibrationData of M(n-1) (x) ... (x) M(0) from each qubit's calibrate_single_qubit (2n runs).")
        .def("calibrate_full", {"self", "executor"}, calibrate_full,
             "CalibrationData from one run per basis state, in increasing state index.")
        .def("calibrate", {"self", "executor"}, calibrate,
             "Runs the calibration `tensored` chooses and stores it as calibration_data.")
        .def("_counts_to_probabilities", {"self", "counts"}, counts_to_probabilities,
             "The 2^n distribution of a count mapping by state index (2^n zeros for an empty one).")
        .def("_probabilities_to_counts", {"self", "probabilities", "shots"}, probabilities_to_counts,
             "{bitstring: int(v * shots)} for every value above 1e-10, keys padded to n digits.")
        .def("mitigate_counts", {"self", "measured_counts", {"method", least}}, mitigate_counts,
             "MitigationResult of the counts corrected by 'inversion' or 'least_squares', clipped at 0 and\n"
             "renormalised. ValueError without a calibration, for empty counts, an unknown method or a corrected\n"
             "vector without a positive total.")
        .def("mitigate", {"self", "measured_counts", {"method", least}}, mitigate, "Same as mitigate_counts.")
        .def("get_calibration_circuits", {"self"}, get_calibration_circuits,
             "New circuits in the order the configured calibration runs them.")
        .finish();
}

nb::object create_measurement_mitigator(nb::int_ n_qubits, bool tensored, nb::int_ shots) {
    nb::dict kwargs;
    kwargs["n_qubits"] = n_qubits;
    kwargs["tensored"] = nb::bool_(tensored);
    kwargs["shots_per_calibration"] = shots;
    return this_module.attr("MeasurementErrorMitigator"_n)(**kwargs);
}

void define_factory(nb::module_& m) {
    pyglue::def(m, "create_measurement_mitigator",
                {"n_qubits", {"tensored", nb::bool_(true)}, {"shots_per_calibration", nb::int_(10000)}},
                create_measurement_mitigator, "A new MeasurementErrorMitigator.");
}

}  // namespace

NB_MODULE(readout_correction, m) {
    m.doc() = "Readout calibration and correction of measured counts.";
    this_module.bind(m);
    numpy = pyglue::import("numpy");
    m.attr("np"_n) = numpy.handle();
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, {"GateType", gate_type_enum}});
    define_records(m);
    define_mitigator(m);
    define_factory(m);
}
