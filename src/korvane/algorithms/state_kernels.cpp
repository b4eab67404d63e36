// korvane/algorithms/state_kernels.cpp: the variational solvers' state-vector simulator on the native engine.
#include "korvane/algorithms/state_kernels.hpp"

#include "native/state_vector.hpp"
#include "pyglue/arrays.hpp"
#include "model/core_circuit.hpp"
#include "pyglue/pyglue.hpp"
#include "imports.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

namespace imports = korvane::algorithms::imports;

using namespace pyglue::literals;

namespace korvane::algorithms {
namespace {

using native::cplx;
using native::gate_kind;

/// What one gate does to a register of `n_bits` qubits.
struct gate_action {
    // apply: the gate; skip: a type the gate set passes over (the input itself is the result);
    // copy: a gate that changes nothing here; phase: every amplitude multiplied by `factor`.
    enum kind_t : uint8_t { apply, skip, copy, phase } what = apply;
    // Written only for `apply`; every other outcome returns from read_gate with this still
    // default-constructed.
    native::gate gate;
    cplx factor{1.0, 0.0};  // for `phase`: every amplitude is multiplied by it
};

// A kind outside the set is dropped before its targets or parameters are read, so under `qaoa` its
// malformed operands raise nothing.
bool in_set(gate_kind kind, gate_set set) {
    if (set == gate_set::vqe) return true;
    return kind == gate_kind::h || kind == gate_kind::rx || kind == gate_kind::ry || kind == gate_kind::rz ||
           kind == gate_kind::cnot;
}

// A diagonal gate never mixes two amplitudes, so it needs no partner index. Only single-target
// gates are asked about here; read_gate handles a controlled Z through `info.controlled`.
bool is_diagonal(gate_kind kind) {
    return kind == gate_kind::z || kind == gate_kind::s || kind == gate_kind::t || kind == gate_kind::rz;
}

/// IndexError as NumPy words it for the partner index 2^a XOR 2^b ... of the first amplitude that needs one.
[[noreturn]] void out_of_bounds_at(const std::vector<int64_t>& bits, uint64_t size) {
    // Built with Python integers because a bit number may exceed 63, where a C++ shift is
    // undefined. The bits are distinct, so XOR adds them: bits {0, 3} give 1 ^ 8 = 9, out of
    // bounds for size 8.
    nb::object index = nb::int_(0);
    for (int64_t b : bits) index = index ^ (nb::int_(1) << nb::int_(b));
    pyglue::raise(PyExc_IndexError,
                  "index " + pyglue::str(index) + " is out of bounds for axis 0 with size " + std::to_string(size));
}

// Turns a Python gate into an action, touching no amplitudes. It calls into Python, so the GIL
// must be held. The order of checks decides which error a gate with several faults raises: type,
// targets, parameter, negative or repeated targets, controls, then the register bound.
gate_action read_gate(nb::handle g, int n_bits, uint64_t size, gate_set set) {
    gate_action out;
    nb::object type = g.attr("gate_type"_n);
    const std::optional<gate_kind> found = model::find_core_gate_kind(type);
    if (!found) {
        if (set == gate_set::qaoa) {
            out.what = gate_action::skip;
            return out;
        }
        pyglue::raise(PyExc_ValueError, "The built-in simulator cannot apply gates of type " + pyglue::str(type));
    }
    const gate_kind kind = *found;
    if (!in_set(kind, set)) {
        out.what = gate_action::skip;
        return out;
    }
    const native::gate_info& info = native::info(kind);
    nb::object targets = g.attr("targets"_n);
    // Kept as int64 until the range checks are done. Only the first `info.arity` entries are
    // filled; the rest stay 0 and must not be read as qubit 0.
    std::array<int64_t, 3> q{};
    for (int i = 0; i < info.arity; ++i) {
        nb::object v = pyglue::item(targets, i);
        q[size_t(i)] = pyglue::to_saturated_int(v, "targets");
    }
    double param = 0.0;
    if (info.param != native::gate_param::none) {
        nb::object params = g.attr("parameters"_n);
        nb::handle key = info.param == native::gate_param::angle ? "angle"_n.handle() : "phi"_n.handle();
        param = pyglue::to_float(nb::object(params[key]));
    }
    for (int i = 0; i < info.arity; ++i) {
        if (q[size_t(i)] < 0) pyglue::raise(PyExc_ValueError, "negative shift count");
        for (int j = 0; j < i; ++j)
            if (q[size_t(i)] == q[size_t(j)])
                pyglue::raise(PyExc_ValueError, std::string(info.name) + " uses qubit " + std::to_string(q[size_t(i)]) +
                                                    " more than once");
    }
    // Further controls of the whole gate, checked as its targets are.
    std::vector<int64_t> controls;
    if (nb::object given = pyglue::find_attr(g, "controls"_n); given.is_valid() && pyglue::to_bool(given))
        for (nb::handle v : pyglue::tuple_of(given)) {
            const int64_t c = pyglue::to_saturated_int(v, "controls");
            if (c < 0) pyglue::raise(PyExc_ValueError, "negative shift count");
            // The search stops at `info.arity` because unused slots of `q` hold 0: a one-qubit
            // gate on qubit 2 with control 0 would otherwise be reported as a repeat.
            const bool named = std::find(q.begin(), q.begin() + info.arity, c) != q.begin() + info.arity ||
                               std::find(controls.begin(), controls.end(), c) != controls.end();
            if (named)
                pyglue::raise(PyExc_ValueError,
                              std::string(info.name) + " uses qubit " + std::to_string(c) + " more than once");
            controls.push_back(c);
        }
    // Tested before the targets' bounds, so a gate with both a control and a target beyond the
    // register is a copy, not an IndexError.
    for (int64_t c : controls)
        if (c >= n_bits) {
            out.what = gate_action::copy;  // a control that reads 0 never fires
            return out;
        }
    // Qubits beyond the register.
    const int last = info.arity - 1;
    bool beyond = false;
    for (int i = 0; i < info.arity; ++i) beyond = beyond || q[size_t(i)] >= n_bits;
    if (beyond) {
        // The first amplitude that needs a partner has every control at 1 as well.
        auto out_of_bounds = [&](std::initializer_list<int64_t> bits) {
            // Starts from a copy of the controls, so the reported index has their bits set too: X
            // on qubit 3 with control 0 in a 3-qubit register names index 1 ^ 8 = 9.
            std::vector<int64_t> all(controls);
            all.insert(all.end(), bits);
            out_of_bounds_at(all, size);
        };
        if (info.arity == 1) {
            // Under controls the |0> entry multiplies only the amplitudes whose controls read 1.
            if (!is_diagonal(kind) || !controls.empty()) out_of_bounds({q[0]});
            out.what = gate_action::phase;  // every bit reads 0
            // Entry 0 of the matrix is the |0> diagonal element; for RZ(t) it is exp(-i t/2), so t
            // = pi multiplies the whole state by -i.
            out.factor = native::matrix_of(kind, param).m[0];
            return out;
        }
        // `count` marks a kind that has no controlled form. For the others, the leading targets
        // are controls and the last is the qubit acted on.
        if (info.controlled != gate_kind::count) {
            for (int i = 0; i < info.leading_controls; ++i)
                if (q[size_t(i)] >= n_bits) {
                    out.what = gate_action::copy;  // a control that reads 0 never fires
                    return out;
                }
            // The leading controls are all inside the register by now, so the qubit beyond it is
            // the last target.
            if (info.controlled == gate_kind::z) {
                out.what = gate_action::copy;  // the target bit reads 0: no phase
                return out;
            }
            // CNOT with control 1 and target 3 in a 3-qubit register reports index 2 ^ 8 = 10.
            if (info.leading_controls == 1) out_of_bounds({q[0], q[size_t(last)]});
            out_of_bounds({q[0], q[1], q[size_t(last)]});
        }
        // `beyond` guarantees that one target matches, so this loop always raises and no
        // out-of-range qubit reaches the code below.
        for (int i = 0; i < info.arity; ++i)
            if (q[size_t(i)] >= n_bits) out_of_bounds({q[size_t(i)]});
    }
    out.gate.kind = kind;
    // Each target now lies in [0, n_bits), so narrowing to int loses nothing.
    for (int i = 0; i < info.arity; ++i) out.gate.targets[size_t(i)] = int(q[size_t(i)]);
    out.gate.controls.assign(controls.begin(), controls.end());
    out.gate.param = param;
    return out;
}

int register_bits(uint64_t size) {
    int n_bits = 0;
    if (!register_of(size, n_bits))
        pyglue::raise(PyExc_IndexError,
                      "a state vector holds a power of 2 amplitudes, this one " + std::to_string(size));
    return n_bits;
}

// Scales in place and uses no Python object, so callers run it with the GIL released.
void multiply(native::cplx* data, uint64_t size, cplx factor) {
    for (uint64_t i = 0; i < size; ++i) data[i] *= factor;
}

}  // namespace

void record_evaluation(nb::handle solver, nb::handle params, nb::handle value) {
    // The copy keeps the history entry unchanged if the caller later reuses the `params` array in
    // place. An append that raises leaves `n_evals` as it was.
    solver.attr("iteration_history"_n).attr("append"_n)(nb::make_tuple(params.attr("copy"_n)(), value));
    solver.attr("n_evals"_n) = solver.attr("n_evals"_n) + nb::int_(1);
}

nb::object minimize_with_settings(nb::handle minimize, nb::handle solver, nb::handle objective, nb::handle start) {
    nb::dict options;
    options["maxiter"] = solver.attr("max_iterations"_n);
    return minimize(objective, start, nb::arg("method") = solver.attr("optimizer_method"_n),
                    nb::arg("options") = options, nb::arg("tol") = solver.attr("tol"_n));
}

// Leaves `n_bits` untouched on failure. A size of 1 is accepted as a register of 0 qubits, and 8
// gives 3.
bool register_of(uint64_t size, int& n_bits) {
    if (size == 0 || !std::has_single_bit(size)) return false;
    n_bits = std::countr_zero(size);
    return true;
}

void add_gate(nb::handle circuit, nb::handle kind, std::initializer_list<int64_t> qubits, nb::handle angle) {
    nb::list targets;
    for (int64_t q : qubits) targets.append(nb::int_(q));
    nb::object fn = circuit.attr("add_gate"_n);
    // Only a null handle means no angle; Python's None counts as given. Without one, the
    // `parameters` keyword is omitted, so the circuit's own default applies.
    if (angle.is_valid()) {
        nb::dict parameters;
        parameters["angle"_n] = angle;
        fn(kind, nb::arg("targets") = targets, nb::arg("parameters") = parameters);
    } else {
        fn(kind, nb::arg("targets") = targets);
    }
}

nb::object simulate_with(nb::handle circuit, nb::handle apply_gate) {
    const int64_t n = model::saturated_circuit_width(circuit);
    // Must come before the shift below, which is undefined for a negative or too large count, and
    // before the vector is allocated.
    check_register(n);
    nb::object state = imports::np_zeros(nb::int_(int64_t(1) << n), nb::arg("dtype") = imports::np_complex128.get());
    state[nb::int_(0)] = nb::float_(1.0);
    nb::object count = nb::int_(n);
    // Each call's return value becomes the next call's input, so the hook may return a new array
    // or the one it was given.
    for (nb::handle gate : circuit.attr("gates"_n)) state = apply_gate(state, gate, count);
    return state;
}

void check_register(int64_t n_qubits) {
    if (n_qubits < 0) pyglue::raise(PyExc_ValueError, "n_qubits must be 0 or more, got " + std::to_string(n_qubits));
    if (n_qubits > max_qubits)
        pyglue::raise(PyExc_MemoryError, "A state vector of " + std::to_string(n_qubits) +
                                             " qubits is too large: the built-in simulator holds at most " +
                                             std::to_string(max_qubits) + " qubits");
}

nb::object apply_gate(nb::handle state, nb::handle gate, gate_set set) {
    pyglue::complex_array input(state);
    if (input.ndim() != 1)
        pyglue::raise(PyExc_ValueError, "a state vector is one-dimensional, this one has " +
                                            std::to_string(input.ndim()) + " dimensions");
    const uint64_t size = input.size();
    const int n_bits = register_bits(size);
    const gate_action action = read_gate(gate, n_bits, size, set);
    // Hands back the caller's own object with a new reference, not a converted array.
    if (action.what == gate_action::skip) return nb::borrow(state);
    native::state_vector psi(input.data(), native::qubit_order::lsb_first);
    {
        nb::gil_scoped_release unlocked;
        // A `copy` action matches neither branch, so the result is a new array with unchanged
        // values.
        if (action.what == gate_action::apply) psi.apply(action.gate, engine());
        if (action.what == gate_action::phase) multiply(psi.data(), size, action.factor);
    }
    return pyglue::numpy_array(psi.release(), {size_t(size)});
}

nb::object simulate(nb::handle circuit, gate_set set) {
    const int64_t n = model::saturated_circuit_width(circuit);
    check_register(n);
    const uint64_t size = uint64_t(1) << n;
    native::circuit c;
    c.n_qubits = int(n);
    cplx factor{1.0, 0.0};  // diagonal gates beyond the register: phases that commute with everything
    // A tuple of the gates: reading a gate runs Python code, which must not change the list under the loop.
    nb::object gates = pyglue::tuple_of(circuit.attr("gates"_n));
    // Every gate is read before the simulation starts, so a bad gate raises before any amplitudes
    // are computed. `skip` and `copy` gates add nothing to the native circuit.
    for (nb::handle g : gates) {
        gate_action action = read_gate(g, int(n), size, set);
        if (action.what == gate_action::apply) c.gates.push_back(std::move(action.gate));
        if (action.what == gate_action::phase) factor *= action.factor;
    }
    // Declared outside the block so that the buffer outlives `psi` and the NumPy array is made
    // once the GIL is held again.
    native::aligned_array<cplx> amplitudes;
    {
        nb::gil_scoped_release unlocked;
        native::state_vector psi = native::simulate(c, native::qubit_order::lsb_first, engine());
        // An exact comparison is enough: with no phase gathered, `factor` is still exactly 1 and
        // the extra pass over the vector is spared.
        if (factor != cplx(1.0, 0.0)) multiply(psi.data(), size, factor);
        amplitudes = psi.release();
    }
    return pyglue::numpy_array(std::move(amplitudes), {size_t(size)});
}

}  // namespace korvane::algorithms
