// korvane.visualization.state_plots: quantum states as plain text.
//
// BlochVector and BlochSphere handle single-qubit states; StateVisualizer renders state vectors, density
// matrices and measurement probabilities, wraps a qubit state in a sphere and compares two pure states.
//
// Invariants:
// - Inputs are never modified and nothing is kept between calls except a sphere's `states`.
// - Numbers are written through Python's own formatting, so rounding, "-0.000" and "nan" are Python's.
// - Renderings do not normalise: probabilities are abs(a)^2 of the values passed. A zero state gives NaN
//   components (stored as such on a sphere) rather than an error.
// - BlochVector.from_state keeps z inside [-1, 1] (normalisation can leave |alpha|^2 an ulp above 1, which
//   would make theta NaN for a valid state) and gives exact poles; to_angles does not clip a vector built
//   directly.
// - compare_states' trace distance is sqrt(max(0, 1 - fidelity)) with 1 - fidelity formed without cancellation,
//   so identical states give exactly 0.0, never NaN; overlap and fidelity are not clamped, and a zero vector
//   still gives NaN throughout.
// - Sizes follow the caller's data: 2^n lines for a state, d^2 elements for a density matrix.
// - Operations used by others are reached through the object or the module (from_state, add_state,
//   to_angles, the visualizer's renderings).
#include "pyglue/arrays.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"
#include "imports.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::visualization::imports;

namespace {

using cplx = std::complex<double>;

// ------------------------------------------------------------ module state

pyglue::module_ref this_module;

nb::str to_str(const std::string& text) { return nb::str(text.data(), text.size()); }

/// format(value, spec) appended to `out`.
void append_format(std::string& out, double value, const char* spec) { out += pyglue::format_float(value, spec); }

/// `state` divided by its Euclidean norm, by NumPy.
nb::object normalised(nb::handle state) {
    nb::object array = imports::np_asarray(state);
    return pyglue::true_divide(array, imports::linalg_norm(state));
}

/// complex(value), with the conversion's own TypeError for an array of several values.
cplx complex_of(nb::handle value) {
    Py_complex c = PyComplex_AsCComplex(value.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return {c.real, c.imag};
}

// --------------------------------------------------------------- BlochVector

pyglue::record_type bloch_vector;

nb::object from_state(nb::handle cls, nb::handle state) {
    const size_t length = nb::len(state);
    if (length != 2) pyglue::raise(PyExc_ValueError, "State must be a 2-element vector for single qubit");
    nb::object unit = normalised(state);
    cplx alpha = complex_of(unit[0]), beta = complex_of(unit[1]);
    cplx product = std::conj(alpha) * beta;
    double a = std::abs(alpha), b = std::abs(beta);
    // Dividing by the squared norm as computed here removes the rounding left by normalisation, so a pole
    // (one amplitude zero) is exact whatever the other's phase; the clamp keeps z inside [-1, 1].
    double squared_norm = a * a + b * b;
    double z = std::clamp((a * a - b * b) / squared_norm, -1.0, 1.0);
    nb::dict fields;
    fields["x"_n] = nb::float_(2.0 * product.real() / squared_norm);
    fields["y"_n] = nb::float_(2.0 * product.imag() / squared_norm);
    fields["z"_n] = nb::float_(z);
    return cls(**fields);
}

nb::tuple to_angles(nb::handle self) {
    double x = pyglue::to_float(self.attr("x"_n)), y = pyglue::to_float(self.attr("y"_n)),
           z = pyglue::to_float(self.attr("z"_n));
    return nb::make_tuple(nb::float_(std::acos(z)), nb::float_(std::atan2(y, x)));
}

void define_bloch_vector(nb::module_& m) {
    bloch_vector = pyglue::record_builder(m, "BlochVector")
                       .doc("Bloch vector representation of a qubit state.")
                       .fields({{"x", "float"}, {"y", "float"}, {"z", "float"}})
                       .def("to_angles", {"self"}, to_angles,
                            "(theta, phi) in radians: arccos(z) and atan2(y, x), without clipping z.")
                       .finish();
    pyglue::attach_classmethod(m, bloch_vector.cls(), "from_state", {"cls", "state"}, from_state,
                               "The vector of the state [alpha, beta] after normalisation; z is clamped to "
                               "[-1, 1] against rounding. A zero state gives NaN components.");
}

// --------------------------------------------------------------- BlochSphere

pyglue::kept<> bloch_sphere_class;

void sphere_init(nb::handle self) { self.attr("states"_n) = nb::list(); }

void add_state(nb::handle self, nb::handle state, nb::str label) {
    nb::object vector = nb::handle(bloch_vector.cls()).attr("from_state"_n)(state);
    nb::object states = self.attr("states"_n);
    states.attr("append"_n)(nb::make_tuple(label, vector));
}

void clear(nb::handle self) { self.attr("states"_n) = nb::list(); }

constexpr const char* sphere_sketch[] = {
    "        |z⟩",   "         │",   "         ●",  "        ╱│╲", "       ╱ │ ╲", "      ╱  │  ╲", "  |y⟩───●───|x⟩",
    "      ╲  │  ╱", "       ╲ │ ╱", "        ╲│╱", "         ●",  "         │",   "       |-z⟩",
};

nb::object get_ascii_representation(nb::handle self) {
    std::string out;
    bool first = true;
    for (const char* line : sphere_sketch) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    nb::object states = self.attr("states"_n);
    if (!nb::len(states)) return to_str(out);
    out += "\n\nStates:";
    for (nb::handle entry : states) {
        auto [label, vector] = pyglue::unpack_pair(entry);
        auto [theta, phi] = pyglue::unpack_pair(vector.attr("to_angles"_n)());
        out.append("\n  ").append(pyglue::str(label)).append(": θ=").append(pyglue::format(theta, ".3f"));
        out.append(", φ=").append(pyglue::format(phi, ".3f"));
        out.append("\n    (x=").append(pyglue::format(vector.attr("x"_n), ".3f"));
        out.append(", y=").append(pyglue::format(vector.attr("y"_n), ".3f"));
        out.append(", z=").append(pyglue::format(vector.attr("z"_n), ".3f")).append(")");
    }
    return to_str(out);
}

nb::list get_state_data(nb::handle self) {
    nb::list data;
    for (nb::handle entry : self.attr("states"_n)) {
        auto [label, vector] = pyglue::unpack_pair(entry);
        auto [theta, phi] = pyglue::unpack_pair(vector.attr("to_angles"_n)());
        nb::dict d;
        d["label"_n] = label;
        d["x"_n] = vector.attr("x"_n);
        d["y"_n] = vector.attr("y"_n);
        d["z"_n] = vector.attr("z"_n);
        d["theta"_n] = theta;
        d["phi"_n] = phi;
        data.append(d);
    }
    return data;
}

void define_bloch_sphere(nb::module_& m) {
    pyglue::class_builder cls(m, "BlochSphere");
    cls.doc("Bloch sphere representation for single-qubit states.")
        .def("__init__", {"self"}, sphere_init)
        .def("add_state", {"self", "state", {"label", nb::str("")}}, add_state,
             "Stores the state's Bloch vector under label (a zero state is stored with NaN components).")
        .def("clear", {"self"}, clear, "Replaces states with a new empty list.")
        .def("get_ascii_representation", {"self"}, get_ascii_representation,
             "A fixed sketch of the sphere, then each state's angles and components.")
        .def("get_state_data", {"self"}, get_state_data, "One dictionary per state: label, x, y, z, theta and phi.");
    bloch_sphere_class = cls.finish();
}

// ------------------------------------------------------------ StateVisualizer

/// floor(log2(entries)) as the qubit count; no entries is OverflowError, as int(-inf) is.
size_t qubit_count(size_t entries) {
    if (entries == 0) pyglue::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    size_t n = 0;
    while (entries >> (n + 1)) ++n;
    return n;
}

/// "|<k in binary, zero-padded to width>⟩".
void append_label(std::string& out, size_t k, size_t width) {
    std::string bits;
    for (size_t v = k; v; v >>= 1) bits += char('0' + (v & 1));
    if (bits.empty()) bits = "0";
    std::reverse(bits.begin(), bits.end());
    out += '|';
    if (bits.size() < width) out.append(width - bits.size(), '0');
    out += bits;
    out += "⟩";
}

/// The amplitudes of a one-dimensional state.
pyglue::complex_array amplitudes_of(nb::handle state) {
    pyglue::complex_array a(state);
    if (a.ndim() != 1) pyglue::raise(PyExc_ValueError, "state must be a one-dimensional array of amplitudes");
    return a;
}

/// Formats of a complex value's text: one part alone, or the real then the imaginary part of both.
struct complex_formats {
    const char* alone;
    const char* real;
    const char* imag;
};

/// The real part alone when the imaginary part is below threshold, the imaginary part and "i" when the real
/// part is, else both parts and "i".
void append_complex(std::string& out, cplx v, double threshold, const complex_formats& f) {
    double re = v.real(), im = v.imag();
    if (std::abs(im) < threshold) return append_format(out, re, f.alone);
    if (std::abs(re) < threshold) {
        append_format(out, im, f.alone);
    } else {
        append_format(out, re, f.real);
        append_format(out, im, f.imag);
    }
    out += 'i';
}

nb::object visualize_statevector(nb::handle, nb::handle state, double threshold) {
    pyglue::complex_array amps = amplitudes_of(state);
    std::span<const cplx> a = amps.data();
    size_t width = qubit_count(a.size());
    std::string out = "State vector (n_qubits=" + std::to_string(width) + "):\n" + std::string(50, '=');
    for (size_t i = 0; i < a.size(); ++i) {
        double magnitude = std::abs(a[i]);
        if (!(magnitude > threshold)) continue;
        out += '\n';
        append_label(out, i, width);
        out += ": ";
        append_complex(out, a[i], threshold, {"+.4f", "+.4f", "+.4f"});
        out += "  (prob: ";
        append_format(out, magnitude * magnitude, ".4f");
        out += ')';
    }
    return to_str(out);
}

nb::object visualize_density_matrix(nb::handle, nb::handle rho, double threshold) {
    nb::object matrix = imports::np_asarray(rho);
    pyglue::complex_array elements(matrix);
    if (elements.ndim() == 1)
        pyglue::raise(PyExc_IndexError, "too many indices for array: array is 1-dimensional, but 2 were indexed");
    if (elements.ndim() != 2) pyglue::raise(PyExc_ValueError, "rho must be a two-dimensional array");
    size_t d = elements.shape(0), columns = elements.shape(1);
    size_t width = qubit_count(d);
    if (columns < d)
        pyglue::raise(PyExc_IndexError, "index " + std::to_string(columns) + " is out of bounds for axis 1 with size " +
                                            std::to_string(columns));
    std::span<const cplx> e = elements.data();
    std::string out = "Density matrix (n_qubits=" + std::to_string(width) + ", dim=" + std::to_string(d) + "×" +
                      std::to_string(d) + "):\n" + std::string(50, '=');
    out.reserve(out.size() + d * d * 8);
    for (size_t i = 0; i < d; ++i) {
        out += '\n';
        for (size_t j = 0; j < d; ++j) {
            if (j) out += ' ';
            cplx v = e[i * columns + j];
            if (!(std::abs(v) > threshold)) {
                out += "  0  ";
                continue;
            }
            append_complex(out, v, threshold, {"+.3f", ".2f", "+.2f"});
        }
    }
    nb::object trace = imports::np_trace(matrix);
    nb::object purity = imports::np_trace(pyglue::matmul(matrix, matrix));
    out.append("\n\nTrace: ").append(pyglue::format(trace, ".4f"));
    out.append("\nPurity: ").append(pyglue::format(purity, ".4f"));
    return to_str(out);
}

/// How many of `count` ordered entries a top_k keeps: None or 0 all, k > 0 the first k, k < 0 all but |k|.
size_t kept_count(size_t count, const std::optional<nb::int_>& top_k) {
    if (!top_k) return count;
    const int64_t k = pyglue::saturated(*top_k);
    if (k == 0) return count;
    if (k > 0) return std::min(count, (size_t) k);
    size_t drop = (size_t) (-(k + 1)) + 1;
    return drop >= count ? 0 : count - drop;
}

nb::object visualize_probabilities(nb::handle, nb::handle state, std::optional<nb::int_> top_k) {
    pyglue::complex_array amps = amplitudes_of(state);
    std::span<const cplx> a = amps.data();
    size_t width = qubit_count(a.size());
    std::vector<double> p(a.size());
    for (size_t k = 0; k < a.size(); ++k) {
        double m = std::abs(a[k]);
        p[k] = m * m;
    }
    // The reverse of a stable ascending sort: equal probabilities list the higher index first.
    std::vector<size_t> order(p.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t l, size_t r) { return p[l] < p[r]; });
    std::reverse(order.begin(), order.end());
    order.resize(kept_count(order.size(), top_k));

    std::string out = "Measurement probabilities (n_qubits=" + std::to_string(width) + "):\n" + std::string(60, '=');
    double p_max = order.empty() ? 1.0 : p[order[0]];
    for (size_t k : order) {
        size_t bar = 0;
        if (p_max > 0) bar = pyglue::scalar<size_t>(pyglue::int_of(p[k] * 40.0 / p_max), "bar");
        out += '\n';
        append_label(out, k, width);
        out += ' ';
        append_format(out, p[k], ".4f");
        out += ' ';
        for (size_t b = 0; b < bar; ++b) out += "█";
    }
    return to_str(out);
}

nb::object create_bloch_sphere(nb::handle, nb::handle state) {
    const size_t length = nb::len(state);
    if (length != 2) pyglue::raise(PyExc_ValueError, "Bloch sphere only for single-qubit states");
    nb::object sphere = bloch_sphere_class();
    sphere.attr("add_state"_n)(state, nb::str("ψ"));
    return sphere;
}

/// 1 - |<a|b>|^2 / (|a|^2 |b|^2) without cancellation: |a - c b|^2 / |a|^2 with c = <b|a> / |b|^2, the part
/// of a orthogonal to b. Identical states (and states equal up to scale and global phase) give exactly 0.
double infidelity(std::span<const cplx> a, std::span<const cplx> b) {
    cplx dot = 0;
    double bb = 0, aa = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        dot += std::conj(b[i]) * a[i];
        bb += std::norm(b[i]);
        aa += std::norm(a[i]);
    }
    cplx c = dot / bb;
    double rest = 0;
    for (size_t i = 0; i < a.size(); ++i) rest += std::norm(a[i] - c * b[i]);
    return rest / aa;
}

nb::dict compare_states(nb::handle, nb::handle state1, nb::handle state2) {
    nb::object psi1 = normalised(state1), psi2 = normalised(state2);
    double overlap = pyglue::to_float(imports::np_abs(imports::np_vdot(psi1, psi2)));
    double fidelity = overlap * overlap;
    // The same lengths, as vdot has just checked; the trace distance of pure states is sqrt(1 - fidelity).
    pyglue::complex_array a(state1), b(state2);
    double gap = a.size() == b.size() ? infidelity(a.data(), b.data()) : 1.0 - fidelity;
    double trace_distance = gap < 0.0 ? 0.0 : std::sqrt(gap);  // NaN (a zero state) stays NaN
    nb::dict d;
    d["overlap"_n] = nb::float_(overlap);
    d["fidelity"_n] = nb::float_(fidelity);
    d["trace_distance"_n] = nb::float_(trace_distance);
    d["are_orthogonal"_n] = nb::bool_(fidelity < 1e-10);
    return d;
}

void define_state_visualizer(nb::module_& m) {
    nb::object threshold = nb::float_(1e-10);
    pyglue::class_builder cls(m, "StateVisualizer");
    cls.doc("Visualizer for quantum states.")
        .def("visualize_statevector", {"self", "state", {"threshold", threshold}}, visualize_statevector,
             "The amplitudes whose absolute value exceeds threshold, one line each with its probability.")
        .def("visualize_density_matrix", {"self", "rho", {"threshold", threshold}}, visualize_density_matrix,
             "Every element of rho (d x d), then its trace and purity in the matrix's element type.")
        .def("visualize_probabilities", {"self", "state", {"top_k", nb::none()}}, visualize_probabilities,
             "abs(a)^2 of each amplitude as a bar chart, most probable first; the amplitudes are not "
             "normalised.")
        .def("create_bloch_sphere", {"self", "state"}, create_bloch_sphere,
             "A new BlochSphere holding the qubit state under the label ψ.")
        .def("compare_states", {"self", "state1", "state2"}, compare_states,
             "Overlap, fidelity, trace distance and orthogonality of two pure states.");
    cls.finish();
}

// ------------------------------------------------------------ visualize_state

nb::object visualize_state(nb::handle state, nb::str mode) {
    nb::object visualizer = this_module.attr("StateVisualizer"_n)();
    std::string text = mode.c_str();
    if (text == "statevector") return visualizer.attr("visualize_statevector"_n)(state);
    if (text == "density") return visualizer.attr("visualize_density_matrix"_n)(state);
    if (text == "probabilities") return visualizer.attr("visualize_probabilities"_n)(state);
    pyglue::raise(PyExc_ValueError, "Unknown mode: " + std::string(text));
}

void define_visualize_state(nb::module_& m) {
    pyglue::def(m, "visualize_state", {"state", {"mode", nb::str("statevector")}}, visualize_state,
                "Convenience function to visualize a quantum state.");
}

}  // namespace

NB_MODULE(state_plots, m) {
    m.doc() = "Plain-text renderings of quantum states, probabilities and the Bloch sphere.";
    this_module.bind(m);
    pyglue::import("numpy");
    define_bloch_vector(m);
    define_bloch_sphere(m);
    define_state_visualizer(m);
    define_visualize_state(m);
}
