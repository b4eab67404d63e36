// korvane.noise.noise_channels: noise channels described by their Kraus operators, composite models and
// device presets.
//
// Invariants:
// - A model only describes noise: get_kraus_operators returns new NumPy arrays, and apply_to_circuit returns a
//   new UnifiedCircuit with the input's qubit count, a shallow copy of its gate list, a shallow copy of its
//   parameter table and the model's to_dict() under _metadata["noise_model"]. No gate is inserted and the
//   input circuit is never changed.
// - Models hold the caller's NoiseParameters record itself. ThermalRelaxationNoise writes its clamped t2_time
//   into it and ReadoutErrorNoise an absent readout_error of 0.01; to_dict reads the record at every call,
//   while the working values (rates, damping parameters, p_excited) are fixed at construction.
// - Record values stay the caller's objects (an int time prints as an int); arithmetic is done in double, and
//   the thermal exponential in C++ `exp`, so an overflow gives p_excited 0 instead of an exception.
// - DepolarizingNoise refuses an error_rate outside [0, 1]. Other out-of-range rates and times are not
//   rejected: square roots of negative numbers give NaN entries.
// - Methods are found by attribute lookup on the instance (to_dict, a member's get_kraus_operators and
//   apply_to_circuit), so Python subclasses and patches take effect.
#include "korvane/noise/imports.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/arrays.hpp"
#include "model/circuit_kinds.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using native::cplx;
namespace imports = korvane::noise::imports;

namespace {

// Bound once at module initialisation. create_device_noise_model looks its classes up through it
// by attribute on each call, so a class replaced in the module is the one it builds.
pyglue::module_ref this_module;
// Empty until import_names fills them at module initialisation. tag_circuit calls the first to
// build its result, and is_two_qubit reads the gate constants off the second.
pyglue::kept<> unified_circuit, gate_type_enum;
const pyglue::logger log("korvane.noise.noise_channels");

/// The record's six fields, in declaration order.
const pyglue::name* const parameter_fields[] = {&"error_rate"_n, &"t1_time"_n,     &"t2_time"_n,
                                                &"gate_time"_n,  &"temperature"_n, &"readout_error"_n};

/// A new complex128 2x2 array, row-major.
nb::object complex2(cplx a, cplx b, cplx c, cplx d) {
    // Four entries are one 2x2 matrix. The buffer is moved into the array, so `out` must not be
    // touched after the return expression.
    native::aligned_array<cplx> out(4);
    out[0] = a, out[1] = b, out[2] = c, out[3] = d;
    return pyglue::numpy_array(std::move(out), {2, 2});
}

/// A new float64 array of `rows` x `rows`, row-major.
nb::object real_square(std::vector<double>&& values, size_t rows) {
    // The array starts one-dimensional and is reshaped, so `values` must hold exactly rows * rows
    // entries; any other count makes NumPy raise ValueError.
    return pyglue::numpy_array(std::move(values)).attr("reshape"_n)(rows, rows);
}

/// s * m for a 2x2 matrix of constants: every entry scaled, so a NaN factor fills zero entries too.
nb::object scaled2(double s, cplx a, cplx b, cplx c, cplx d) {
    // Real and imaginary parts are scaled separately by a real factor: with s = 0.5 the entry -i
    // becomes -0.5i.
    const auto mul = [s](cplx v) { return cplx(s * v.real(), s * v.imag()); };
    return complex2(mul(a), mul(b), mul(c), mul(d));
}

// ------------------------------------------------------------------ NoiseParameters

void define_noise_parameters(nb::module_& m) {
    const nb::object none = nb::none();
    // The field order is also the positional argument order, which the preset calls in
    // create_device_noise_model rely on. A record left at its defaults is enough for depolarizing
    // and readout noise, but the damping and thermal models refuse it because its times are None.
    pyglue::record_builder(m, "NoiseParameters")
        .doc(
            "Device figures shared by the noise models: rates are probabilities, times are in microseconds (one\n"
            "common unit; only their ratios matter), the temperature in kelvin. Nothing is checked here.\n"
            "Models hold the record itself, not a copy: ThermalRelaxationNoise clamps t2_time to 2*t1_time in it\n"
            "and ReadoutErrorNoise fills an absent readout_error with 0.01, which every model on the record sees.")
        .fields({{"error_rate", "float", nb::float_(0.001)},
                 {"t1_time", "Optional[float]", none},
                 {"t2_time", "Optional[float]", none},
                 {"gate_time", "Optional[float]", none},
                 {"temperature", "float", nb::float_(0.015)},
                 {"readout_error", "Optional[float]", none}})
        .finish();
}

// ------------------------------------------------------------------------ NoiseModel

void model_init(nb::handle self, nb::handle parameters) { self.attr("parameters"_n) = parameters; }

// The type entry comes from the instance's own class, so a Python subclass reports its own name.
// Field values go in as the record's objects, not copies, and a record lacking one of the six
// attributes makes the lookup raise.
nb::dict model_to_dict(nb::handle self) {
    nb::object p = self.attr("parameters"_n);
    nb::dict values;
    for (const pyglue::name* field : parameter_fields) values[field->handle()] = p.attr(*field);
    nb::dict out;
    out["type"_n] = nb::handle((PyObject*) Py_TYPE(self.ptr())).attr("__name__"_n);
    out["parameters"_n] = values;
    return out;
}

/// Refuses a circuit of another kind at "<class>.apply_to_circuit"; the entry's name is built only for a refusal.
void require_core_circuit(nb::handle self, nb::handle circuit) {
    // The expected kind returns at once, so the lines below run on the refusal path alone. The
    // name built there uses the instance's class, for example
    // "DepolarizingNoise.apply_to_circuit".
    if (model::kind_of(circuit) == model::circuit_kind::core) return;
    const std::string entry =
        pyglue::str(nb::handle((PyObject*) Py_TYPE(self.ptr())).attr("__name__"_n)) + ".apply_to_circuit";
    model::require_circuit_kind(circuit, model::circuit_kind::core, entry.c_str());
}

/// The shared tagging: a new circuit with the input's qubit count, a copy of its gate list and parameter table,
/// and self.to_dict() as its "noise_model" entry.
nb::object tag_circuit(nb::handle self, nb::handle circuit) {
    // The kind is checked before any attribute is read, so a circuit of the wrong kind is refused
    // before a new one is built.
    require_core_circuit(self, circuit);
    nb::dict kwargs;
    kwargs["n_qubits"_n] = circuit.attr("n_qubits"_n);
    nb::object out = unified_circuit.handle()(**kwargs);
    // The list is new but the gate objects in it are shared: appending a gate to the result leaves
    // the input alone, while changing a gate in place shows in both circuits.
    out.attr("gates"_n) = pyglue::list_of(circuit.attr("gates"_n));
    // A circuit with no such attribute leaves the new one with whatever its constructor set. A
    // dict is copied directly, and any other table type goes through Python's copy.copy, which
    // honours its own copy hooks.
    if (nb::object table = pyglue::find_attr(circuit, "parameters"_n); table.is_valid())
        out.attr("parameters"_n) =
            PyDict_Check(table.ptr()) ? nb::object(pyglue::dict_copy(table)) : imports::copy_copy(table);
    // Looked up on the instance, so an overriding to_dict decides what is recorded. The input's
    // _metadata is not read anywhere in this function, so entries that an earlier model put there
    // do not carry over to the result.
    nb::object description = self.attr("to_dict"_n)();
    nb::object(out.attr("_metadata"_n))["noise_model"_n] = description;
    return out;
}

void define_noise_model(nb::module_& m) {
    // With ABCMeta as metaclass, a subclass can be instantiated only once it defines both abstract
    // methods. The placeholder lambdas return None and serve as declarations.
    nb::object abc = pyglue::import("abc");
    pyglue::class_builder(m, "NoiseModel")
        .doc(
            "Base of the noise models: a channel described by its Kraus operators, built on a shared\n"
            "NoiseParameters record held by reference (`parameters`).")
        .def("__init__", {"self", "parameters"}, model_init)
        .def(
            "apply_to_circuit", {"self", "circuit"}, [](nb::handle, nb::handle) { return nb::none(); },
            "A copy of the circuit tagged with this model's description.", pyglue::abstract)
        .def(
            "get_kraus_operators", {"self", "gate_type"}, [](nb::handle, nb::handle) { return nb::none(); },
            "The Kraus operators of the noise after one gate of the given type.", pyglue::abstract)
        .def("to_dict", {"self"}, model_to_dict,
             "{'type': the concrete class name, 'parameters': the record's six fields as they are now}.")
        .finish({abc.attr("ABC"_n)}, abc.attr("ABCMeta"_n));
}

// ---------------------------------------------------------------- DepolarizingNoise

void depolarizing_init(nb::handle self, nb::handle parameters) {
    model_init(self, parameters);
    nb::object rate = parameters.attr("error_rate"_n);
    // Converted to double for the range check alone; the caller's own object is what gets stored
    // below.
    const double p = pyglue::to_float(rate, "error_rate");
    // Written as a negated range test so that NaN, for which both comparisons are false, lands in
    // the refusal. The end points 0 and 1 are accepted.
    if (!(p >= 0.0 && p <= 1.0))
        pyglue::raise(PyExc_ValueError, "error_rate must be in [0, 1], got " + pyglue::float_repr(p));
    self.attr("single_qubit_error_rate"_n) = rate;
    // Multiplied as Python objects, so the result keeps the type Python arithmetic gives: 0.001
    // becomes a float near 0.01. Both rates are now fixed, and a later change to the record's
    // error_rate reaches to_dict but not the Kraus operators.
    self.attr("two_qubit_error_rate"_n) = pyglue::multiply(rate, nb::int_(10));
}

// Uses Python equality against the three enum members. Whatever equals none of them, including a
// value that is no gate type at all, takes the one-qubit branch of depolarizing_kraus.
bool is_two_qubit(nb::handle gate_type) {
    nb::handle t = gate_type_enum.handle();
    return gate_type.equal(t.attr("CNOT"_n)) || gate_type.equal(t.attr("CZ"_n)) || gate_type.equal(t.attr("SWAP"_n));
}

// The rates are read from the instance at each call, so assigning a new value to either attribute
// changes the next result without rebuilding the model.
nb::list depolarizing_kraus(nb::handle self, nb::handle gate_type) {
    nb::list out;
    if (!is_two_qubit(gate_type)) {
        const double p = pyglue::to_float(self.attr("single_qubit_error_rate"_n));
        // The squared weights must add up to 1 to preserve the trace. With p = 0.03, a is
        // sqrt(0.97), about 0.985, and b is sqrt(0.01) = 0.1, giving 0.97 + 3 * 0.01 = 1.
        const double a = std::sqrt(1.0 - p), b = std::sqrt(p / 3.0);
        const cplx i(0.0, 1.0);
        out.append(scaled2(a, 1, 0, 0, 1));
        out.append(scaled2(b, 0, 1, 1, 0));
        out.append(scaled2(b, 0, -i, i, 0));
        out.append(scaled2(b, 1, 0, 0, -1));
        return out;
    }
    // This rate already contains the factor of ten from construction. An error_rate of 0.001
    // arrives as 0.01, so a is about 0.995 and b is 0.1.
    const double p = pyglue::to_float(self.attr("two_qubit_error_rate"_n));
    const double a = std::sqrt(1.0 - p), b = std::sqrt(p);
    std::vector<double> identity(16), flip(16);
    // Flipping bit 1 of the row index swaps rows 0 and 2 and rows 1 and 3, so the ones of `flip`
    // land at flat positions 2, 7, 8 and 13. The less significant bit, the second qubit's factor,
    // is untouched.
    for (size_t r = 0; r < 4; ++r) {
        identity[r * 4 + r] = 1.0;
        flip[r * 4 + (r ^ 2)] = 1.0;  // X on the more significant factor
    }
    // All sixteen entries are scaled, not just the ones, so a NaN factor spreads over the whole
    // matrix just as it does in scaled2.
    for (double& v : identity) v *= a;
    for (double& v : flip) v *= b;
    out.append(real_square(std::move(identity), 4));
    out.append(real_square(std::move(flip), 4));
    return out;
}

void define_depolarizing(nb::module_& m, nb::handle base) {
    pyglue::class_builder(m, "DepolarizingNoise")
        .doc(
            "Depolarizing noise: after a one-qubit gate X, Y or Z each with probability error_rate/3; after\n"
            "CNOT, CZ or SWAP a bit flip of the first qubit's factor at ten times that rate. Rates are read from\n"
            "the record at construction; an error_rate outside [0, 1] (or NaN) is refused with ValueError. A\n"
            "rate above 0.1 makes the two-qubit rate exceed 1, and its identity operator NaN.")
        .def("__init__", {"self", "parameters"}, depolarizing_init)
        .def("get_kraus_operators", {"self", "gate_type"}, depolarizing_kraus,
             "Four complex 2x2 operators sqrt(1-p) I, sqrt(p/3) X, Y, Z; for CNOT, CZ and SWAP two real 4x4\n"
             "operators sqrt(1-10p) I4 and sqrt(10p) X(x)I2.")
        .def("apply_to_circuit", {"self", "circuit"}, tag_circuit,
             "A new circuit with the same qubits, gates and parameter table, tagged with to_dict().")
        .finish({base});
}

// ----------------------------------------------------- AmplitudeDampingNoise, PhaseDampingNoise

/// What tells the two damping channels apart.
struct damping {
    // Name of the record attribute holding the relaxation time. Both names are held by reference,
    // so the objects they refer to must outlive these namespace-scope constants.
    const pyglue::name& time;
    // Name of the attribute set on the model. It must match the one read back by amplitude_kraus
    // or phase_kraus.
    const pyglue::name& field;
    const char* requires_text;
    const char* zero_text;
    // First part of the debug message, followed by the value, log_time, the time and a closing
    // unit. A gate time of 0.05 with T1 = 100 prints "Amplitude damping: γ = 0.000500 (T1=100µs)".
    const char* log_text;
    const char* log_time;
};
const damping amplitude{"t1_time"_n,
                        "gamma"_n,
                        "AmplitudeDamping requires t1_time and gate_time",
                        "t1_time cannot be zero",
                        "Amplitude damping: \xce\xb3 = ",
                        " (T1="};
const damping phase{"t2_time"_n,
                    "lambda_param"_n,
                    "PhaseDamping requires t2_time and gate_time",
                    "t2_time cannot be zero",
                    "Phase damping: \xce\xbb = ",
                    " (T2="};

// Shared constructor body of both damping classes; the table passed in decides which time is read,
// which attribute is set and which messages are used.
void damping_init(const damping& d, nb::handle self, nb::handle parameters) {
    model_init(self, parameters);
    // Fetched as Python objects so that an absent value can be told from a number before
    // conversion. The time object is also what the log prints, in the caller's own form.
    nb::object time = parameters.attr(d.time), gate = parameters.attr("gate_time"_n);
    if (time.is_none() || gate.is_none()) pyglue::raise(PyExc_ValueError, d.requires_text);
    const double t = pyglue::to_float(time);
    // Tested after conversion, so an int 0, 0.0 and -0.0 are all refused before the division
    // below.
    if (t == 0.0) pyglue::raise(PyExc_ValueError, d.zero_text);
    // Probability that the decay has happened by the end of one gate. Only the ratio counts: a
    // gate time equal to the relaxation time gives 1 - 1/e, about 0.632, and a gate time of zero
    // gives 0.
    const double value = 1.0 - std::exp(-pyglue::to_float(gate) / t);
    self.attr(d.field) = nb::float_(value);
    // The guard keeps the string formatting from running when debug output is off.
    if (log.enabled(pyglue::logger::DEBUG))
        log.debug(std::string(d.log_text) + pyglue::format_float(value, ".6f") + d.log_time + pyglue::str(time) +
                  "\xc2\xb5s)");
}

// The nonzero entry of the second operator sits in row 0, column 1, so it takes the excited state
// to the ground state. The squares in column 1 add up to (1 - g) + g = 1: with g = 0.19 the
// entries are 0.9 and about 0.436.
nb::list amplitude_kraus(nb::handle self, nb::handle) {
    const double g = pyglue::to_float(self.attr("gamma"_n));
    nb::list out;
    out.append(complex2(1, 0, 0, std::sqrt(1.0 - g)));
    out.append(complex2(0, std::sqrt(g), 0, 0));
    return out;
}

// Both operators are diagonal, so populations stay as they are and only coherences shrink. With l
// = 0.36 the lower-right entries are 0.8 and 0.6, whose squares add up to 1.
nb::list phase_kraus(nb::handle self, nb::handle) {
    const double l = pyglue::to_float(self.attr("lambda_param"_n));
    nb::list out;
    out.append(complex2(1, 0, 0, std::sqrt(1.0 - l)));
    out.append(complex2(0, 0, 0, std::sqrt(l)));
    return out;
}

// Each class's lambda binds one of the two tables to damping_init, so the table and the Kraus
// function registered beside it must belong to the same channel.
void define_damping(nb::module_& m, nb::handle base) {
    pyglue::class_builder(m, "AmplitudeDampingNoise")
        .doc(
            "Energy relaxation at zero temperature: gamma = 1 - exp(-gate_time / t1_time), computed at\n"
            "construction. ValueError when t1_time or gate_time is absent, or t1_time is zero.")
        .def("__init__", {"self", "parameters"},
             [](nb::handle self, nb::handle p) { damping_init(amplitude, self, p); })
        .def("get_kraus_operators", {"self", "gate_type"}, amplitude_kraus,
             "[[1, 0], [0, sqrt(1-gamma)]] and [[0, sqrt(gamma)], [0, 0]], complex, for every gate type.")
        .def("apply_to_circuit", {"self", "circuit"}, tag_circuit,
             "A new circuit with the same qubits, gates and parameter table, tagged with to_dict().")
        .finish({base});
    pyglue::class_builder(m, "PhaseDampingNoise")
        .doc(
            "Pure dephasing: lambda = 1 - exp(-gate_time / t2_time), computed at construction. ValueError when\n"
            "t2_time or gate_time is absent, or t2_time is zero.")
        .def("__init__", {"self", "parameters"}, [](nb::handle self, nb::handle p) { damping_init(phase, self, p); })
        .def("get_kraus_operators", {"self", "gate_type"}, phase_kraus,
             "[[1, 0], [0, sqrt(1-lambda)]] and [[0, 0], [0, sqrt(lambda)]], complex, for every gate type.")
        .def("apply_to_circuit", {"self", "circuit"}, tag_circuit,
             "A new circuit with the same qubits, gates and parameter table, tagged with to_dict().")
        .finish({base});
}

// ----------------------------------------------------------- ThermalRelaxationNoise

constexpr double two_h_bar = 2.109143634e-34, typical_freq = 5e9, k_boltzmann = 1.380649e-23;

// Runs in a fixed order: absent and zero times are refused first, then T2 is clamped, and only
// then are the rates derived, so they already use the clamped T2. thermal_kraus later reads
// p_excited, gamma_t1 and gamma_phi from the instance.
void thermal_init(nb::handle self, nb::handle parameters) {
    model_init(self, parameters);
    nb::object p = nb::borrow(parameters);
    nb::object t1 = p.attr("t1_time"_n), t2 = p.attr("t2_time"_n), gate = p.attr("gate_time"_n);
    if (t1.is_none() || t2.is_none() || gate.is_none())
        pyglue::raise(PyExc_ValueError, "ThermalRelaxation requires t1_time, t2_time, and gate_time");
    const double t1v = pyglue::to_float(t1);
    double t2v = pyglue::to_float(t2);
    if (t1v == 0.0 || t2v == 0.0) pyglue::raise(PyExc_ValueError, "t1_time and t2_time cannot be zero");
    if (t2v > 2.0 * t1v) {
        // The bound is computed on the caller's object, so an int T1 gives an int T2: T1 = 30 with
        // T2 = 70 yields 60.
        nb::object bound = pyglue::multiply(nb::int_(2), t1);
        log.warning("T2 (" + pyglue::str(t2) + "\xc2\xb5s) > 2*T1 (" + pyglue::str(bound) +
                    "\xc2\xb5s) violates physical constraint, clamping T2");
        // Writing into the record means a later thermal model on the same record finds T2 already
        // at the bound, which is not above it, and so does not warn again.
        p.attr("t2_time"_n) = bound;
        t2 = bound;
        t2v = pyglue::to_float(bound);
    }
    // Twice the reduced Planck constant times pi is the Planck constant, so this is the photon
    // energy h * f of a 5 GHz transition, about 3.31e-24 J.
    const double energy = two_h_bar * std::numbers::pi * typical_freq;
    nb::object temperature = p.attr("temperature"_n);
    double p_excited = 0.0;
    // Equilibrium excited fraction of a two-level system. At 0.015 K the exponent is about 16 and
    // the result about 1.1e-7. A temperature of None or 0 skips the formula and leaves 0, so
    // nothing is divided by zero.
    if (!temperature.is_none()) {
        const double kelvin = pyglue::to_float(temperature);
        // exp overflows to inf for a tiny temperature, which gives 0.
        if (kelvin != 0.0) p_excited = 1.0 / (std::exp(energy / (k_boltzmann * kelvin)) + 1.0);
    }
    const double gate_v = pyglue::to_float(gate);
    // Dimensionless decay exponents for one gate. With T1 = 30, T2 = 20 and a gate time of 0.04
    // they are about 0.00133 and 0.002.
    const double gamma_t1 = gate_v / t1v, gamma_t2 = gate_v / t2v;
    // Relaxation alone already accounts for half of gamma_t1 in the loss of coherence, so the rest
    // is pure dephasing: 0.002 - 0.00133 / 2 is about 0.00133.
    const double difference = gamma_t2 - gamma_t1 / 2.0;
    self.attr("p_excited"_n) = nb::float_(p_excited);
    self.attr("gamma_t1"_n) = nb::float_(gamma_t1);
    self.attr("gamma_t2"_n) = nb::float_(gamma_t2);
    // T2 at its bound of 2*T1 leaves zero here, possibly off by rounding. The floor keeps a
    // slightly negative remainder, and also a NaN, from reaching the exponential in thermal_kraus.
    self.attr("gamma_phi"_n) = nb::float_(difference > 0.0 ? difference : 0.0);
    if (log.enabled(pyglue::logger::DEBUG))
        log.debug("Thermal relaxation: T1=" + pyglue::str(t1) + "\xc2\xb5s, T2=" + pyglue::str(t2) +
                  "\xc2\xb5s, p_excited=" + pyglue::format_float(p_excited, ".6f"));
}

nb::list thermal_kraus(nb::handle self, nb::handle) {
    const double p_excited = pyglue::to_float(self.attr("p_excited"_n));
    // Probability of a relaxation event during the gate. It is shared out by p_excited: the part
    // p_reset * (1 - p_excited) decays and the part p_reset * p_excited excites.
    const double p_reset = 1.0 - std::exp(-pyglue::to_float(self.attr("gamma_t1"_n)));
    const double p_dephase = 1.0 - std::exp(-pyglue::to_float(self.attr("gamma_phi"_n)));
    nb::list out;
    // K0 completes the set: sum K^dagger K is the identity.
    out.append(
        complex2(std::sqrt(1.0 - p_reset * p_excited), 0, 0, std::sqrt(1.0 - p_reset * (1.0 - p_excited) - p_dephase)));
    // K1 takes the excited state to the ground state and K2 below does the reverse. With p_excited
    // at 0, K2 is a zero matrix but stays in the list, so the set has four members regardless of
    // temperature.
    out.append(complex2(0, std::sqrt(p_reset * (1.0 - p_excited)), 0, 0));
    out.append(complex2(0, 0, std::sqrt(p_reset * p_excited), 0));
    out.append(complex2(0, 0, 0, std::sqrt(p_dephase)));
    return out;
}

void define_thermal(nb::module_& m, nb::handle base) {
    pyglue::class_builder(m, "ThermalRelaxationNoise")
        .doc(
            "Relaxation (T1), thermal excitation at the record's temperature (a 5 GHz qubit) and pure dephasing\n"
            "in one trace-preserving set of four operators. ValueError when t1_time, t2_time or gate_time is\n"
            "absent, or t1_time or t2_time is zero. A t2_time above 2*t1_time is clamped in the shared record\n"
            "itself, with a warning.")
        .def("__init__", {"self", "parameters"}, thermal_init)
        .def("get_kraus_operators", {"self", "gate_type"}, thermal_kraus,
             "K0 = diag(sqrt(1 - p_reset p_excited), sqrt(1 - p_reset (1 - p_excited) - p_dephase)), the decay\n"
             "K1, the excitation K2 and the dephasing K3, complex 2x2, for every gate type. Gate times comparable\n"
             "to T1 can make a radicand negative: that entry is NaN.")
        .def("apply_to_circuit", {"self", "circuit"}, tag_circuit,
             "A new circuit with the same qubits, gates and parameter table, tagged with to_dict().")
        .finish({base});
}

// ------------------------------------------------------------------ ReadoutErrorNoise

void readout_init(nb::handle self, nb::handle parameters) {
    model_init(self, parameters);
    nb::object p = nb::borrow(parameters);
    // The default must be in place before the rate is read on the next line. Only None counts as
    // absent, so an explicit 0 is kept as an error-free readout.
    if (nb::object(p.attr("readout_error"_n)).is_none()) p.attr("readout_error"_n) = nb::float_(0.01);
    nb::object rate = p.attr("readout_error"_n);
    self.attr("p0"_n) = rate;
    self.attr("p1"_n) = rate;
}

// In a composite, multiplying by this identity leaves the values and the number of accumulated 2x2
// operators unchanged; 4x4 operators do not match its shape and are passed over.
nb::list readout_kraus(nb::handle, nb::handle) {
    nb::list out;
    out.append(complex2(1, 0, 0, 1));
    return out;
}

// Built from p0 and p1 as they are at the call. Each row adds up to 1: with both at 0.02 the
// matrix is [[0.98, 0.02], [0.02, 0.98]].
nb::object confusion_matrix(nb::handle self) {
    const double p0 = pyglue::to_float(self.attr("p0"_n)), p1 = pyglue::to_float(self.attr("p1"_n));
    return real_square({1.0 - p0, p0, p1, 1.0 - p1}, 2);
}

nb::object readout_apply(nb::handle self, nb::handle circuit) {
    nb::object out = tag_circuit(self, circuit);
    // The entries are worked out here again instead of through get_confusion_matrix, so a subclass
    // that overrides that method does not change what is stored in the circuit.
    const double p0 = pyglue::to_float(self.attr("p0"_n)), p1 = pyglue::to_float(self.attr("p1"_n));
    nb::list rows, first, second;
    first.append(1.0 - p0), first.append(p0);
    second.append(p1), second.append(1.0 - p1);
    rows.append(first), rows.append(second);
    nb::object(out.attr("_metadata"_n))["readout_confusion"_n] = rows;
    return out;
}

void define_readout(nb::module_& m, nb::handle base) {
    pyglue::class_builder(m, "ReadoutErrorNoise")
        .doc(
            "Symmetric measurement bit flips with probability readout_error (p0 = p1). An absent readout_error\n"
            "is set to 0.01 in the shared record itself. The rate is not checked.")
        .def("__init__", {"self", "parameters"}, readout_init)
        .def("get_kraus_operators", {"self", "gate_type"}, readout_kraus,
             "The 2x2 complex identity alone: readout errors do not act on the state.")
        .def("get_confusion_matrix", {"self"}, confusion_matrix,
             "A new 2x2 real matrix M[prepared][measured] = [[1-p0, p0], [p1, 1-p1]].")
        .def("apply_to_circuit", {"self", "circuit"}, readout_apply,
             "The tagged copy of the circuit, with the confusion matrix as nested lists under\n"
             "_metadata['readout_confusion'].")
        .finish({base});
}

// ------------------------------------------------------------------ CompositeNoiseModel

void composite_init(nb::handle self, nb::list channels) {
    // Must come before the first member is read below, which needs at least one entry.
    if (nb::len(channels) == 0)
        pyglue::raise(PyExc_ValueError, "CompositeNoiseModel requires at least one noise model");
    // The members may hold different records, and only the first becomes the composite's own.
    // composite_to_dict does not use it, since each member describes its own record.
    model_init(self, nb::object(channels[0]).attr("parameters"_n));
    self.attr("noise_channels"_n) = channels;
}

nb::object composite_kraus(nb::handle self, nb::handle gate_type) {
    // Works on a snapshot, so a member that alters the caller's list during the loop does not
    // shift the indexes. There must be a first member, because its operators seed the
    // accumulation.
    nb::object members = pyglue::list_of(self.attr("noise_channels"_n));
    nb::object kraus = nb::object(members[0]).attr("get_kraus_operators"_n)(gate_type);
    const size_t count = nb::len(members);
    // For a one-qubit gate the thermal, depolarizing and readout preset grows from 4 to 16
    // operators and stays at 16. For CNOT the two 4x4 depolarizing operators match none of the
    // four 2x2 thermal ones, so 4 remain.
    for (size_t j = 1; j < count; ++j) {
        nb::object next = nb::object(members[j]).attr("get_kraus_operators"_n)(gate_type);
        nb::list combined;
        // The accumulated operators are walked once per later operator, so a member written in
        // Python should return a list or another collection that can be iterated repeatedly, not a
        // generator. The later operator is the left factor because it acts second on the state.
        for (nb::handle later : next) {
            nb::object later_shape = later.attr("shape"_n);
            for (nb::handle earlier : kraus)
                if (later_shape.equal(earlier.attr("shape"_n))) combined.append(pyglue::matmul(later, earlier));
        }
        // Replaced only after both loops finish, since the inner one still reads the old set. An
        // empty product list would otherwise wipe out the channel built so far.
        if (nb::len(combined) != 0) kraus = combined;
    }
    return kraus;
}

nb::object composite_apply(nb::handle self, nb::handle circuit) {
    // Checked here as well as in the members, so a refusal names the composite and not its first
    // member.
    require_core_circuit(self, circuit);
    nb::object members = pyglue::list_of(self.attr("noise_channels"_n));
    if (nb::len(members) == 0) return nb::borrow(circuit);
    nb::object current = nb::borrow(circuit);
    // Each member receives the circuit returned by the one before it. The built-in models return a
    // new circuit each time, which keeps the caller's circuit unchanged.
    for (nb::handle member : members) current = member.attr("apply_to_circuit"_n)(current);
    // Done after the loop so that it replaces the last member's noise_model entry. The write goes
    // into whatever circuit the last member returned, so a custom member that hands back its input
    // would have that very circuit tagged.
    nb::object description = self.attr("to_dict"_n)();
    nb::object(current.attr("_metadata"_n))["noise_model"_n] = description;
    return current;
}

// The type is a fixed string, unlike in model_to_dict, so a subclass of the composite still
// reports this name. A composite used as a member appears as a nested description.
nb::dict composite_to_dict(nb::handle self) {
    nb::list described;
    for (nb::handle member : nb::object(self.attr("noise_channels"_n))) described.append(member.attr("to_dict"_n)());
    nb::dict out;
    out["type"_n] = nb::str("CompositeNoiseModel");
    out["noise_channels"_n] = described;
    return out;
}

void define_composite(nb::module_& m, nb::handle base) {
    pyglue::class_builder(m, "CompositeNoiseModel")
        .doc(
            "Several noise models applied in order. `noise_channels` is the caller's list itself (later changes\n"
            "to it change the composite); `parameters` is the first member's record.")
        .def("__init__", {"self", "noise_channels"}, composite_init)
        .def("get_kraus_operators", {"self", "gate_type"}, composite_kraus,
             "The members' operators composed in order: a later member's B_j times each accumulated A_i, at\n"
             "position j*m + i. Pairs of different shapes are skipped silently, and a member none of whose\n"
             "operators matches contributes nothing (so a two-qubit gate keeps the 2x2 operators of earlier\n"
             "members and drops later 4x4 ones).")
        .def("apply_to_circuit", {"self", "circuit"}, composite_apply,
             "Every member's apply_to_circuit in order, then the composite's own to_dict() as the result's\n"
             "'noise_model' entry (a readout member's 'readout_confusion' stays). With no members the input\n"
             "circuit itself is returned.")
        .def("to_dict", {"self"}, composite_to_dict,
             "{'type': 'CompositeNoiseModel', 'noise_channels': each member's to_dict() in order}.")
        .finish({base});
}

// ---------------------------------------------------------- create_device_noise_model

nb::object create_device_noise_model(nb::str device_name, nb::handle custom_params) {
    // Fresh preset records are built on every call, so a clamp, a filled default or a caller's
    // later edit to one model's record cannot leak into the next model.
    nb::object record = this_module.attr("NoiseParameters"_n);
    using nb::float_, nb::int_;
    nb::dict table;
    // Arguments follow the record's field order: error rate, T1, T2, gate time, temperature,
    // readout error. Every preset here keeps T2 within 2*T1, so none of them triggers the clamp.
    table["ibm_generic"] = record(float_(0.001), int_(100), int_(75), float_(0.05), float_(0.015), float_(0.02));
    // The zero temperature takes the branch in thermal_init that leaves p_excited at 0.
    table["ionq"] = record(float_(0.0001), int_(10000), int_(1000), int_(10), float_(0.0), float_(0.005));
    table["rigetti"] = record(float_(0.002), int_(30), int_(20), float_(0.04), float_(0.015), float_(0.03));
    table["google"] = record(float_(0.0015), int_(80), int_(60), float_(0.025), float_(0.02), float_(0.015));
    table["generic"] = record(float_(0.005), int_(50), int_(40), float_(0.1), float_(0.015), float_(0.05));
    nb::object params;
    // Given parameters win over the name, which then appears only in the log message.
    if (!custom_params.is_none()) {
        params = nb::borrow(custom_params);
    } else {
        // An exact, case-sensitive match; a name that is not found comes back as an invalid object
        // and falls through to the generic preset.
        params = pyglue::find_item(table, device_name);
        if (!params.is_valid()) params = table["generic"];
    }
    // All three models share one record. If the depolarizing constructor refuses the error_rate, a
    // clamp already made by the thermal one stays in a custom record.
    nb::object thermal = this_module.attr("ThermalRelaxationNoise"_n)(params);
    nb::object depolarizing = this_module.attr("DepolarizingNoise"_n)(params);
    nb::object readout = this_module.attr("ReadoutErrorNoise"_n)(params);
    // Logged after the three constructors, so the printed record shows any clamped T2 and filled
    // readout error.
    if (log.enabled(pyglue::logger::INFO))
        log.info("Created " + pyglue::str(device_name) + " noise model: " + pyglue::repr(params));
    nb::list members;
    // Members act in this order. Readout comes last because tag_circuit does not carry _metadata
    // over: a thermal or depolarizing member after it would return a circuit without the
    // readout_confusion entry.
    members.append(thermal), members.append(depolarizing), members.append(readout);
    return this_module.attr("CompositeNoiseModel"_n)(members);
}

void define_factory(nb::module_& m) {
    pyglue::def(m, "create_device_noise_model", {{"device_name", nb::str("generic")}, {"custom_params", nb::none()}},
                create_device_noise_model,
                "A CompositeNoiseModel of thermal relaxation, depolarizing and readout noise on one record: the\n"
                "preset of device_name ('ibm_generic', 'ionq', 'rigetti', 'google', 'generic'; any other name\n"
                "gives 'generic'), or custom_params itself when given (its t2_time may be clamped and an absent\n"
                "readout_error set to 0.01 in it).");
}

}  // namespace

NB_MODULE(noise_channels, m) {
    m.doc() = "Noise channels by their Kraus operators, composite models and device presets.";
    // Must happen before the factory can be called, since it finds the model classes through this
    // reference.
    this_module.bind(m);
    // Imported up front, so a missing NumPy shows when the module loads and not at the first Kraus
    // operator.
    pyglue::import("numpy");
    pyglue::import_names(m, "korvane.core", {{"UnifiedCircuit", unified_circuit}, {"GateType", gate_type_enum}});
    define_noise_parameters(m);
    define_noise_model(m);
    // Available only once define_noise_model has run; the definitions below take it as their base
    // class, so that call has to stay ahead of them.
    nb::object base = m.attr("NoiseModel"_n);
    define_depolarizing(m, base);
    define_damping(m, base);
    define_thermal(m, base);
    define_readout(m, base);
    define_composite(m, base);
    define_factory(m);
}
