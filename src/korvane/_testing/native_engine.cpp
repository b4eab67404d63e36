// korvane._testing.native_engine: the native simulation core, driven from Python tests.
//
// Gates are given as tuples (name, targets, controls, param), name a core gate name such as "CNOT".
// Every function takes `threads` and `threshold` so tests run both the serial and the parallel path, and the
// circuit functions take the runner's block sizes so small states also go through the blocked pass.
#include "native/adjoint.hpp"
#include "native/linalg.hpp"
#include "native/pairwise.hpp"
#include "native/sampling.hpp"
#include "native/state_vector.hpp"
#include "native/unitary.hpp"
#include "pyglue/arrays.hpp"
#include "model/backend_circuit.hpp"
#include "model/core_circuit.hpp"
#include "pyglue/pyglue.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;
using pyglue::call;

namespace {

// Every binding with thread settings builds its loop policy here while it still holds the GIL, so
// the native code that follows gets plain numbers and no Python objects.
native::parallel_for policy(nb::handle threads, nb::handle threshold) {
    return native::parallel_for(unsigned(pyglue::to_int(threads, "threads")),
                                uint64_t(pyglue::to_int(threshold, "threshold")));
}

// The match is exact and case-sensitive, so "MSB" is refused. There is no fallback order, because
// a silently chosen one would give a valid-looking state with its qubits reversed.
native::qubit_order order_of(nb::handle order) {
    const std::string o = pyglue::to_string(order, "order");
    if (o == "msb") return native::qubit_order::msb_first;
    if (o == "lsb") return native::qubit_order::lsb_first;
    throw std::invalid_argument("order must be 'msb' or 'lsb'");
}

// A linear scan of the core gate table that compares only the name field, not the separate value
// field that gate_table() also lists. An unknown name throws, so the returned kind is one the
// table holds.
native::gate_kind kind_of(const std::string& name) {
    for (const native::gate_info& g : native::gate_table)
        if (g.name == name) return g.kind;
    throw std::invalid_argument("unknown gate " + name);
}

// Accepts any Python iterable and keeps its order and duplicates. Range checks are left to the
// callers, which know how many qubits or bits there are.
std::vector<int> int_list(nb::handle seq, const char* name) {
    std::vector<int> out;
    for (nb::handle v : seq) out.push_back(int(pyglue::to_int(v, name)));
    return out;
}

// Turns the Python gate tuples into a native circuit. Only gate names and target counts are
// checked here; whether the qubits lie inside n_qubits is not, which is why apply_in_place calls
// native::validate on the result itself.
native::circuit circuit_of(nb::handle n_qubits, nb::handle gates) {
    native::circuit c;
    c.n_qubits = int(pyglue::to_int(n_qubits, "n_qubits"));
    for (nb::handle spec : gates) {
        // borrow adds a reference but does not check the type, so each spec must be a real tuple
        // with four items.
        nb::tuple t = nb::borrow<nb::tuple>(spec);
        native::gate g;
        g.kind = kind_of(pyglue::to_string(t[0], "name"));
        const std::vector<int> targets = int_list(t[1], "targets");
        // This must come before the copy below: the copy has no bound of its own and writes as
        // many entries as the caller listed. Afterwards exactly the first `arity` entries of
        // g.targets are set.
        if (targets.size() != size_t(native::info(g.kind).arity))
            throw std::invalid_argument("wrong number of targets");
        std::copy(targets.begin(), targets.end(), g.targets.begin());
        g.controls = int_list(t[2], "controls");
        g.param = pyglue::to_float(t[3]);
        c.gates.push_back(std::move(g));
    }
    return c;
}

// Reads four consecutive arguments starting at `first`, so the registrations in NB_MODULE must
// keep local_bits, pad_bits, direct_bits and tiles together in this order. simulate passes 5 and
// reads arguments 5 to 8; apply_gates passes 6 because one_by_one sits at 5.
native::run_options options_of(const call& a, size_t first) {
    native::run_options o;
    o.local_bits = int(pyglue::to_int(a[first], "local_bits"));
    o.pad_bits = int(pyglue::to_int(a[first + 1], "pad_bits"));
    o.direct_bits = int(pyglue::to_int(a[first + 2], "direct_bits"));
    o.register_tiles = pyglue::to_bool(a[first + 3]);
    return o;
}

/// A writable complex128 copy of a NumPy array, to run kernels on.
native::aligned_array<native::cplx> copy_of(nb::handle value) {
    // The kernels overwrite their input, so the amplitudes are copied into an owned aligned buffer
    // and the caller's array keeps its values.
    pyglue::complex_array in(value);
    native::aligned_array<native::cplx> out(in.size());
    std::copy(in.data().begin(), in.data().end(), out.data());
    return out;
}

// n & (n - 1) clears the lowest set bit, so it is zero just for powers of two and for zero, which
// needs its own test. For 8 it is 8 & 7 = 0 and the result is 3; for 6 it is 6 & 5 = 4, which
// throws. A size of 1 gives 0.
int log2_exact(size_t n) {
    if (n == 0 || (n & (n - 1))) throw std::invalid_argument("size is not a power of 2");
    return std::countr_zero(n);
}

nb::object gate_table(const call&) {
    nb::list out;
    for (const native::gate_info& g : native::gate_table)
        out.append(nb::make_tuple(nb::str(g.name.data(), g.name.size()), nb::str(g.value.data(), g.value.size()),
                                  g.arity, g.n_params()));
    return out;
}

nb::object gate_matrix(const call& a) {
    // The parameter is passed on for every gate kind and defaults to 0.0 in the registration, so
    // gates without one can be asked for by name alone.
    const native::gate_matrix m = native::matrix_of(kind_of(pyglue::to_string(a[0], "name")), pyglue::to_float(a[1]));
    native::aligned_array<native::cplx> out(m.dim() * m.dim());
    // Only the leading dim * dim entries of the matrix storage are copied: a dim of 2 takes 4
    // entries and gives a (2, 2) array.
    std::copy(m.m.begin(), m.m.begin() + ptrdiff_t(out.size()), out.data());
    return pyglue::numpy_array(std::move(out), {m.dim(), m.dim()});
}

// The state `c` prepares, as a NumPy array.
nb::object state_of(const native::circuit& c, native::qubit_order order, const native::parallel_for& pf,
                    const native::run_options& o = {}) {
    // Declared outside the unlocked block so that the buffer outlives it: the simulation fills it
    // without the GIL, and the NumPy array is made from it only once the GIL is held again.
    native::aligned_array<native::cplx> amps;
    {
        nb::gil_scoped_release unlocked;
        amps = native::simulate(c, order, pf, o).release();
    }
    // The size is read before the move, since the buffer can't be asked for it once numpy_array
    // has taken it over.
    const size_t n = amps.size();
    return pyglue::numpy_array(std::move(amps), {n});
}

// All Python arguments are converted before state_of is entered, because state_of drops the GIL
// for the run and nothing in there may touch a Python object.
nb::object simulate(const call& a) {
    const native::circuit c = circuit_of(a[0], a[1]);
    const native::parallel_for pf = policy(a[3], a[4]);
    const native::run_options o = options_of(a, 5);
    return state_of(c, order_of(a[2]), pf, o);
}

// The reverse of circuit_of: the tuples have the form it accepts, so a circuit read from a Python
// model can be fed back to simulate or unitary. Only the first `arity` targets are listed, since
// the rest of the fixed array carries no meaning.
nb::list gate_tuples(const native::circuit& c) {
    nb::list out;
    for (const native::gate& g : c.gates) {
        nb::list targets, controls;
        for (int i = 0; i < native::info(g.kind).arity; ++i) targets.append(g.targets[size_t(i)]);
        for (int q : g.controls) controls.append(q);
        const std::string_view name = native::info(g.kind).name;
        out.append(nb::make_tuple(nb::str(name.data(), name.size()), targets, controls, g.param));
    }
    return out;
}

// read_core(circuit): the native gate list read from a core-model circuit, as (name, targets, controls, param).
nb::object read_core(const call& a) {
    // The gates come back together with the qubit count, because the count can't be recovered from
    // the gates when some qubits are idle.
    const native::circuit c = model::read_core_circuit(a[0]);
    return nb::make_tuple(c.n_qubits, gate_tuples(c));
}

// read_backend(circuit): (n_qubits, gates as read_core lists them, measured qubits) of a backend-interface circuit.
nb::object read_backend(nb::handle circuit) {
    const model::backend::native_reading r = model::backend::read_backend_circuit(circuit);
    nb::list measured;
    for (int q : r.measured) measured.append(q);
    return nb::make_tuple(r.circuit.n_qubits, gate_tuples(r.circuit), measured);
}

// simulate_backend(circuit): the state a backend-interface circuit prepares (qubit 0 most significant).
nb::object simulate_backend(nb::handle circuit) {
    // Runs with a single thread and default run options, so this binding shows what the reader
    // produces and has no knobs for the parallel or blocked paths.
    return state_of(model::backend::read_backend_circuit(circuit).circuit, native::qubit_order::msb_first,
                    native::parallel_for(1));
}

// core_of_backend(circuit): the UnifiedCircuit of a backend-interface circuit's gates.
nb::object core_of_backend(nb::handle circuit) {
    return model::backend::core_circuit_of(model::backend::read_backend_circuit(circuit).circuit);
}

// simulate_core(circuit, order, threads, threshold): the state a core-model circuit prepares.
nb::object simulate_core(const call& a) {
    const native::circuit c = model::read_core_circuit(a[0]);
    return state_of(c, order_of(a[1]), policy(a[2], a[3]));
}

// apply_in_place(state, gates, threads, threshold): the gates applied to a writable complex128 NumPy array.
nb::object apply_in_place(const call& a) {
    // The non-const element type asks nanobind for a writable array, and c_contig makes data() one
    // flat run of amplitudes, which the kernels index directly.
    auto state = nb::cast<nb::ndarray<native::cplx, nb::c_contig, nb::device::cpu>>(a[0]);
    const int n_bits = log2_exact(state.size());
    const native::circuit c = circuit_of(nb::int_(n_bits), a[1]);
    // circuit_of has not checked the qubit numbers, so the circuit is validated before any gate is
    // turned into an operation on this state.
    native::validate(c);
    const native::parallel_for pf = policy(a[2], a[3]);
    std::vector<native::operation> ops;
    // All gates are prepared before the first one runs. An error in parsing, validation or
    // preparation therefore leaves the caller's array unchanged, which matters because there is no
    // copy to fall back on.
    for (const native::gate& g : c.gates)
        ops.push_back(native::prepare(g, {n_bits, native::qubit_order::msb_first, 0}));
    {
        nb::gil_scoped_release unlocked;
        native::run_operations(state.data(), n_bits, ops, pf);
    }
    return nb::none();
}

// copy_pieces(state, qubits, threads, threshold, local_bits, pad_bits): one pass's piece copies of a block on
// `qubits` (qubit 0 the most significant bit), in place on a complex128 NumPy array, with no operations.
nb::object copy_pieces(const call& a) {
    auto state = nb::cast<nb::ndarray<native::cplx, nb::c_contig, nb::device::cpu>>(a[0]);
    const int n_bits = log2_exact(state.size());
    uint64_t bits = 0;
    for (int q : int_list(a[1], "qubits")) {
        if (q < 0 || q >= n_bits) throw std::invalid_argument("qubit out of range");
        // Qubit 0 is the most significant bit, so qubit q maps to bit n_bits - 1 - q. With 4 bits,
        // qubits [0, 3] give (1 << 3) | (1 << 0) = 9. A repeated qubit sets the same bit again and
        // changes nothing; the range check above keeps the shift from going negative.
        bits |= uint64_t(1) << (n_bits - 1 - q);
    }
    const native::parallel_for pf = policy(a[2], a[3]);
    native::run_options o;
    o.local_bits = int(pyglue::to_int(a[4], "local_bits"));
    o.pad_bits = int(pyglue::to_int(a[5], "pad_bits"));
    nb::gil_scoped_release unlocked;
    native::copy_pieces(state.data(), n_bits, bits, pf, o);
    return nb::none();
}

// apply_gates(state, gates, order, threads, threshold, one_by_one): the gates applied to a given state,
// through the runner or gate by gate.
nb::object apply_gates(const call& a) {
    // Works on a copy, unlike apply_in_place, so a test can apply the same input state several
    // times and compare the results.
    native::aligned_array<native::cplx> amps = copy_of(a[0]);
    const size_t n = amps.size();
    native::state_vector psi(amps.span(), order_of(a[2]));
    // The qubit count comes from the state and not from the caller, so the gates are always read
    // for the size of the array that was passed.
    const native::circuit c = circuit_of(nb::int_(psi.n_qubits()), a[1]);
    const native::parallel_for pf = policy(a[3], a[4]);
    // Both branches should give the same state, which lets tests hold the runner against plain
    // gate-by-gate application. The block-size options are read only in the runner branch and have
    // no effect when one_by_one is set.
    if (pyglue::to_bool(a[5])) {
        for (const native::gate& g : c.gates) psi.apply(g, pf);
    } else {
        psi.apply(c, pf, options_of(a, 6));
    }
    return pyglue::numpy_array(psi.release(), {n});
}

// apply_matrix(state, bits, matrix, controls, kernel, threads, threshold): one matrix on given bits, by the
// fast bodies ("fast") or the general path ("dense").
nb::object apply_matrix(const call& a) {
    native::aligned_array<native::cplx> amps = copy_of(a[0]);
    const int n_bits = log2_exact(amps.size());
    // These are bit positions of the amplitude index, not qubits: the function takes no qubit
    // order, and bit 0 is the lowest bit.
    const std::vector<int> bits = int_list(a[1], "bits");
    pyglue::complex_array m(a[2]);
    // One integer and not a list of qubits as in the gate tuples; it is handed to both kernels as
    // a 64-bit value.
    const uint64_t controls = uint64_t(pyglue::to_int(a[3], "controls"));
    const native::parallel_for pf = policy(a[5], a[6]);
    const std::string kernel = pyglue::to_string(a[4], "kernel");
    if (kernel == "fast") {
        // make_operation is not told the size of the state and so can't reject a bit outside it;
        // the range is checked here before the operation is built.
        for (int b : bits)
            if (b < 0 || b >= n_bits) throw std::invalid_argument("bit out of range");
        native::apply(amps.data(), n_bits, native::make_operation(bits, m.data(), controls), pf);
    } else {
        native::apply_dense(amps.data(), n_bits, bits, m.data(), controls, pf);
    }
    const size_t n = amps.size();
    return pyglue::numpy_array(std::move(amps), {n});
}

// Reports which specialised body make_operation picks for a matrix, without applying it, so tests
// can tell that a fast path is really taken and not just that its result is right.
nb::object operation_body(const call& a) {
    // Indexed by the numeric value of the operation kind, with no bounds check. The names must
    // stay in the order of that enum, and a new kind needs an entry here.
    static const char* names[] = {"swap1",  "phase1", "diag1", "antidiag1", "real1",
                                  "cross1", "dense1", "swap2", "dense2"};
    pyglue::complex_array m(a[1]);
    return nb::str(names[size_t(native::make_operation(int_list(a[0], "bits"), m.data()).kind)]);
}

nb::object unitary(const call& a) {
    const native::circuit c = circuit_of(a[0], a[1]);
    const native::parallel_for pf = policy(a[3], a[4]);
    const native::run_options o = options_of(a, 5);
    const native::qubit_order order = order_of(a[2]);
    native::aligned_array<native::cplx> u;
    {
        nb::gil_scoped_release unlocked;
        u = native::circuit_unitary(c, order, pf, o);
    }
    // A circuit on n qubits has a 2^n by 2^n unitary: 3 qubits give d = 8 and a flat buffer of 64
    // entries, which is shaped as (8, 8) below.
    const size_t d = size_t(1) << c.n_qubits;
    return pyglue::numpy_array(std::move(u), {d, d});
}

nb::object density(const call& a) {
    const native::circuit c = circuit_of(a[0], a[1]);
    const native::parallel_for pf = policy(a[3], a[4]);
    native::density_matrix rho(c.n_qubits, order_of(a[2]), pf);
    rho.apply(c, pf, options_of(a, 5));
    // Read before release(), which gives the matrix storage away.
    const size_t d = rho.dim();
    return pyglue::numpy_array(rho.release(), {d, d});
}

/// One list of Kraus operators: all 2x2 or all 4x4.
struct kraus_list {
    // Zero until the first operator is read, so zero also means that the list was empty.
    size_t dim = 0;
    // Each operator has room for a 4x4 matrix. A 2x2 operator fills the first 4 entries and leaves
    // the other 12 zero; `dim` says which case applies.
    std::vector<std::array<native::cplx, 16>> mats;
};

kraus_list read_kraus(nb::handle ops) {
    kraus_list k;
    for (nb::handle op : ops) {
        pyglue::complex_array m(op);
        // An array that is not two-dimensional gets d = 0, which fails the first half of the next
        // test. That half short-circuits, so shape(1) is never asked of an array without a second
        // axis.
        const size_t d = m.ndim() == 2 ? m.shape(0) : 0;
        if ((d != 2 && d != 4) || m.shape(1) != d) throw std::invalid_argument("Kraus operators must be 2x2 or 4x4");
        // The first operator passes because k.dim is still zero; it then fixes the shape for the
        // rest of the list.
        if (k.dim && d != k.dim) throw std::invalid_argument("Kraus operators of one list must have one shape");
        k.dim = d;
        std::array<native::cplx, 16>& out = k.mats.emplace_back();
        std::copy(m.data().begin(), m.data().end(), out.begin());
    }
    return k;
}

/// The operators as channels on a gate's qubits: 2x2 operators one channel per qubit, 4x4 operators one
/// channel on the gate's two qubits (the first the more significant factor).
std::vector<native::kraus_channel> channels_of(const kraus_list& k, const std::vector<int>& qubits) {
    std::vector<native::kraus_channel> out;
    // No operators means no noise, so no channel is returned. A channel with an empty operator sum
    // would instead map the density matrix to zero.
    if (k.mats.empty()) return out;
    if (k.dim == 2) {
        // Each qubit gets its own channel with the same operators. Qubits {2, 0} give two
        // one-qubit channels, first on 2 and then on 0, not one joint channel.
        for (int q : qubits) out.push_back({{q}, k.mats});
    } else {
        // A 4x4 operator acts on exactly two qubits, so a model that returns one for a
        // single-qubit or three-qubit gate is an error and not silently skipped.
        if (qubits.size() != 2) throw std::invalid_argument("4x4 Kraus operators need a gate on two qubits");
        out.push_back({qubits, k.mats});
    }
    return out;
}

/// Whether `found`, the get_kraus_operators looked up on `model`, is the library's own method of the model's
/// exact class (for a composite, with every member's the same): its answer then depends on the gate type alone.
bool kraus_by_type(nb::handle model, nb::handle found, int depth = 0) {
    struct own_method {
        PyObject *cls, *fn;
        bool composite;
    };
    // Built once, on the first call, and kept. Should the import throw, the static stays
    // uninitialised and the next call tries again.
    static const std::vector<own_method> own = [] {
        std::vector<own_method> out;
        nb::object module = pyglue::import("korvane.noise.noise_channels");
        for (const char* name : {"DepolarizingNoise", "AmplitudeDampingNoise", "PhaseDampingNoise",
                                 "ThermalRelaxationNoise", "ReadoutErrorNoise", "CompositeNoiseModel"}) {
            nb::object cls = module.attr(name);
            // Looks in the class's own dictionary and not through attribute access, so an
            // inherited method is not found. A class that does not define the method itself is
            // left out of the list and treated like any foreign class.
            nb::object fn =
                pyglue::find_item(nb::handle(((PyTypeObject*) cls.ptr())->tp_dict), nb::str("get_kraus_operators"));
            if (fn.is_valid() && pyglue::is_function(fn))  // kept for the life of the process
                out.push_back({cls.release().ptr(), fn.release().ptr(), name[0] == 'C'});
        }
        return out;
    }();
    // A composite may contain itself or another composite that leads back to it. The limit ends
    // that recursion, and the answer false only costs speed: the caller then asks the model again
    // for each gate.
    if (depth > 8) return false;
    auto own_of = [&](nb::handle obj) {
        // Compares the exact type. A subclass may override the method or what it relies on, so it
        // does not count as one of the library's own.
        PyObject* cls = (PyObject*) Py_TYPE(obj.ptr());
        return std::find_if(own.begin(), own.end(), [&](const own_method& m) { return m.cls == cls; });
    };
    auto it = own_of(model);
    // The right class is not enough: the method found on this object is also compared with the
    // function recorded for the class, so that a replaced method is not taken for the original.
    if (it == own.end() || !pyglue::is_own_method(found, model, it->fn)) return false;
    if (!it->composite) return true;
    // Members as the composite reads them; anything unusual is left to its own call and its errors.
    nb::object members;
    try {
        members = model.attr("noise_channels"_n);
    } catch (nb::python_error&) {
        return false;
    }
    // The macros below read the list's storage directly. A list subclass may iterate differently
    // from what it stores, so only an exact list is accepted.
    if (!PyList_CheckExact(members.ptr())) return false;
    // The size is read again on each turn and each member is held by its own reference, because
    // the attribute lookup in the loop can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.ptr()); ++i) {
        nb::object member = nb::borrow(PyList_GET_ITEM(members.ptr(), i));
        if (own_of(member) == own.end()) return false;  // no lookup on other classes: theirs may run code
        nb::object method;
        try {
            method = member.attr("get_kraus_operators"_n);
        } catch (nb::python_error&) {
            return false;
        }
        if (!kraus_by_type(member, method, depth + 1)) return false;
    }
    return true;
}

// noisy_density(circuit, model, order, threads, threshold): the density matrix a core-model circuit prepares
// when, after every gate, the channel of model.get_kraus_operators(gate.gate_type) acts: 2x2 operators on each
// of the gate's qubits (targets, then controls), 4x4 operators on its two. An empty list adds no noise. While
// the method is the library's own, each gate type is asked once.
nb::object noisy_density(const call& a) {
    const native::circuit c = model::read_core_circuit(a[0]);
    nb::list gates = pyglue::list_of(nb::object(a[0].attr("gates"_n)));
    // The gates are read from Python a second time for their types, and gates[i] is paired with
    // c.gates[i] below. A different length would break that pairing or run past the end.
    if (nb::len(gates) != c.gates.size()) throw std::invalid_argument("the circuit's gate list changed");
    const native::parallel_for pf = policy(a[3], a[4]);
    native::density_matrix rho(c.n_qubits, order_of(a[2]), pf);
    nb::object kraus_of = a[1].attr("get_kraus_operators"_n);
    const bool by_type = kraus_by_type(a[1], kraus_of);
    // Holds a reference to each gate type. The search below compares by identity, so the object
    // must stay alive, or a new one could reuse its address and match the wrong entry.
    std::vector<std::pair<nb::object, kraus_list>> asked;  // gate type -> its operators, while by_type
    for (size_t i = 0; i < c.gates.size(); ++i) {
        const native::gate& g = c.gates[i];
        std::vector<int> qubits(g.targets.begin(), g.targets.begin() + native::info(g.kind).arity);
        // Targets first, then controls; for 4x4 operators the first qubit is the more significant
        // factor. Targets {1} with controls {0} give {1, 0}, so qubit 1 is that factor.
        qubits.insert(qubits.end(), g.controls.begin(), g.controls.end());
        nb::object type = gates[i].attr("gate_type"_n);
        auto known = std::find_if(asked.begin(), asked.end(), [&](const auto& e) { return e.first.is(type); });
        kraus_list fresh;
        if (!by_type || known == asked.end()) {
            fresh = read_kraus(kraus_of(type));
            // insert may move the vector's storage and invalidate `known`, so it is set again from
            // the returned iterator. `fresh` is moved from here and must not be read afterwards
            // when by_type is true.
            if (by_type) known = asked.insert(asked.end(), {type, std::move(fresh)});
        }
        const std::vector<native::kraus_channel> channels = channels_of(by_type ? known->second : fresh, qubits);
        // Declared last in the loop body and so destroyed first: the GIL is held again before
        // `type` drops its reference and before the next turn calls into the model.
        nb::gil_scoped_release unlocked;
        rho.apply(g, channels, pf);
    }
    const size_t d = rho.dim();
    return pyglue::numpy_array(rho.release(), {d, d});
}

// kraus_density(rho, channels, order, threads, threshold): a density matrix after channels given as
// (qubits, operators) pairs.
nb::object kraus_density(const call& a) {
    pyglue::complex_array in(a[0]);
    const int n_bits = log2_exact(in.size());
    // A 2^n by 2^n matrix has 2^(2n) entries, so the exponent must be even: 16 entries give 4 and
    // thus 2 qubits, while 32 give 5 and are refused. Only the total size is tested, so a flat
    // array is accepted too.
    if (n_bits % 2) throw std::invalid_argument("not a square matrix of 2^n rows");
    native::density_matrix rho(n_bits / 2, order_of(a[2]));
    std::copy(in.data().begin(), in.data().end(), rho.data());
    std::vector<native::kraus_channel> channels;
    for (nb::handle pair : a[1]) {
        nb::tuple t = nb::borrow<nb::tuple>(pair);
        const std::vector<int> qubits = int_list(t[0], "qubits");
        native::kraus_channel ch{qubits, {}};
        for (nb::handle op : t[1]) {
            pyglue::complex_array m(op);
            // Two qubits need a 4x4 operator with 16 entries, otherwise 4 entries are expected.
            // The check also bounds the copy below, which writes into a fixed array of 16.
            if (m.size() != (qubits.size() == 2 ? 16u : 4u)) throw std::invalid_argument("operator size");
            std::copy(m.data().begin(), m.data().end(), ch.ops.emplace_back().begin());
        }
        channels.push_back(std::move(ch));
    }
    const native::parallel_for pf = policy(a[3], a[4]);
    rho.apply(channels, pf);
    const size_t d = rho.dim();
    return pyglue::numpy_array(rho.release(), {d, d});
}

// density_measures(rho, pauli, order): (probabilities, <P>, trace, purity) of a density matrix.
nb::object density_measures(const call& a) {
    pyglue::complex_array in(a[0]);
    const int n_bits = log2_exact(in.size());
    if (n_bits % 2) throw std::invalid_argument("not a square matrix of 2^n rows");
    native::density_matrix rho(n_bits / 2, order_of(a[2]));
    std::copy(in.data().begin(), in.data().end(), rho.data());
    const native::parallel_for pf;
    // The Pauli text is parsed with the layout of rho, so which bit a letter acts on follows the
    // `order` argument.
    const double e = rho.expectation(native::pauli_from_text(pyglue::to_string(a[1], "pauli"), rho.layout()), pf);
    return nb::make_tuple(pyglue::numpy_array(rho.probabilities()), e, rho.trace(), rho.purity(pf));
}

nb::object probabilities(const call& a) {
    pyglue::complex_array in(a[0]);
    const native::state_vector psi(in.data(), order_of(a[2]));
    const native::parallel_for pf = policy(a[3], a[4]);
    // None asks for the distribution over all qubits, while a list selects the overload for the
    // given qubits. An empty list is not None and takes the second path.
    if (a[1].is_none()) return pyglue::numpy_array(psi.probabilities(pf));
    return pyglue::numpy_array(psi.probabilities(int_list(a[1], "qubits"), pf));
}

nb::object expectation(const call& a) {
    pyglue::complex_array in(a[0]);
    const native::state_vector psi(in.data(), order_of(a[2]));
    const native::parallel_for pf = policy(a[3], a[4]);
    return nb::float_(psi.expectation(native::pauli_from_text(pyglue::to_string(a[1], "pauli"), psi.layout()), pf));
}

// expectations(state, paulis, order, threads, threshold): <P> of every Pauli text on the array itself, the
// terms that share an X mask in one pass.
nb::object expectations(const call& a) {
    pyglue::complex_array in(a[0]);
    // No state_vector is made here; the layout alone is enough to place the Pauli letters on bits,
    // and the kernel reads the NumPy data directly.
    const native::qubit_layout layout{log2_exact(in.size()), order_of(a[2]), 0};
    std::vector<native::pauli_string> terms;
    // All texts are parsed up front, as the evaluation below runs without the GIL and can share
    // passes only if it sees every term at once.
    for (nb::handle t : a[1]) terms.push_back(native::pauli_from_text(pyglue::to_string(t, "pauli"), layout));
    const native::parallel_for pf = policy(a[3], a[4]);
    std::vector<double> out;
    {
        nb::gil_scoped_release unlocked;
        out = native::expectations(in.data(), terms, pf);
    }
    return pyglue::numpy_array(std::move(out));
}

// measures(a, b, rows, threads, threshold): the overlaps and distances of two flat arrays.
nb::object measures(const call& a) {
    pyglue::complex_array x(a[0]), y(a[1]);
    const native::parallel_for pf = policy(a[3], a[4]);
    nb::dict out;
    out["inner_product"] = nb::cast(native::inner_product(x.data(), y.data(), pf));
    out["norm_squared"] = native::norm_squared(x.data(), pf);
    out["state_distance"] = native::state_distance(x.data(), y.data(), pf);
    out["fidelity"] = native::fidelity(x.data(), y.data(), pf);
    // Used by unitary_distance alone, which needs the row count because the arrays are passed
    // flat. The other measures treat the input as plain vectors.
    const uint64_t rows = uint64_t(pyglue::to_int(a[2], "rows"));
    out["unitary_distance"] = native::unitary_distance(x.data(), y.data(), rows, pf);
    out["frobenius_distance"] = native::frobenius_distance(x.data(), y.data(), pf);
    return out;
}

// None becomes -1, so that 0 stays usable as the index of the first parameter: [0, None, 1] gives
// {0, -1, 1}.
std::vector<int> slots_of(nb::handle slots) {
    std::vector<int> out;
    for (nb::handle v : slots) out.push_back(v.is_none() ? -1 : int(pyglue::to_int(v, "slots")));
    return out;
}

// adjoint(n_qubits, gates, slots, params, paulis, weights, order, threads, threshold): (values, grads) for a
// (batch, n_params) array: values[r, k] = <P_k>, grads[r, j] = d/dp_j sum_k weights[r, k] <P_k> (None when
// weights is None).
nb::object adjoint(const call& a) {
    const native::circuit c = circuit_of(a[0], a[1]);
    const native::adjoint_circuit ad(c, slots_of(a[2]), order_of(a[6]));
    auto params = nb::cast<nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(a[3]);
    // Checked before the data is passed on, because run() gets one flat span and could not notice
    // rows of the wrong length.
    if (params.shape(1) != size_t(ad.n_params()))
        throw std::invalid_argument("the circuit takes " + std::to_string(ad.n_params()) + " parameters per row");
    const size_t batch = params.shape(0), np = size_t(ad.n_params());
    std::vector<native::pauli_string> terms;
    for (nb::handle t : a[4]) terms.push_back(native::pauli_from_text(pyglue::to_string(t, "pauli"), ad.layout()));
    std::vector<double> weights;
    if (!a[5].is_none()) {
        auto w = nb::cast<nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(a[5]);
        if (w.shape(0) != batch || w.shape(1) != terms.size())
            throw std::invalid_argument("weights must be (batch, terms)");
        // Copied row by row into one flat vector; weight k of row r lands at r * terms.size() + k,
        // the same layout as `values`.
        weights.assign(w.data(), w.data() + batch * terms.size());
    }
    const native::parallel_for pf = policy(a[7], a[8]);
    // Both outputs are sized here and filled in place by run(). With 2 rows, 3 terms and 4
    // parameters, values holds 6 numbers and grads 8. Without weights grads stays empty, as there
    // is no weighted sum to differentiate.
    std::vector<double> values(batch * terms.size()), grads(weights.empty() ? 0 : batch * np);
    {
        nb::gil_scoped_release unlocked;
        ad.run(std::span<const double>(params.data(), batch * np), batch, terms, weights, values, grads, pf);
    }
    nb::object v = pyglue::numpy_array(std::move(values)).attr("reshape"_n)(batch, terms.size());
    if (weights.empty()) return nb::make_tuple(v, nb::none());
    return nb::make_tuple(v, pyglue::numpy_array(std::move(grads)).attr("reshape"_n)(batch, np));
}

// sample(probabilities, uniforms): one index per uniform double, drawn in order.
nb::object sample(const call& a) {
    std::vector<double> p;
    for (nb::handle v : a[0]) p.push_back(pyglue::to_float(v));
    std::vector<double> u;
    for (nb::handle v : a[1]) u.push_back(pyglue::to_float(v));
    const std::vector<double> cdf = native::cumulative(p);
    std::vector<uint64_t> out(u.size());
    size_t next = 0;
    // The sampler draws its random numbers from this callback, which hands out the given uniforms
    // one after another and makes the result reproducible. There is one uniform per output and no
    // bounds check, so it relies on one draw per sample.
    native::sample(cdf, out, [&] { return u[next++]; });
    return pyglue::numpy_array(std::move(out));
}

// chunks(n, cost, threads, threshold): the chunks parallel_for::run hands out, in worker order.
nb::object chunks(const call& a) {
    const native::parallel_for pf = policy(a[2], a[3]);
    const uint64_t n = uint64_t(pyglue::to_int(a[0], "n")), cost = uint64_t(pyglue::to_int(a[1], "cost"));
    // One slot per worker, sized with the same n and cost as the run below, so that each worker
    // index has a place.
    std::vector<native::chunk> seen(pf.workers_for(n, cost));
    // Workers write to different slots, so no lock is needed, and the callback touches no Python
    // object. Storing by worker index makes the order of the result independent of which worker
    // finishes first.
    pf.run(n, cost, [&](native::chunk c) { seen[c.worker] = c; });
    nb::list out;
    for (const native::chunk& c : seen) out.append(nb::make_tuple(c.begin, c.end, c.worker));
    return out;
}

// ------------------------------------------------------------------ dense linear algebra

/// `value` as a C-contiguous complex matrix (rows, cols, data).
struct dense {
    // Owns the array whose data the kernels read, so a dense must stay alive for as long as its
    // data is in use.
    pyglue::complex_array a;
    size_t rows, cols;
};
dense dense_of(nb::handle value) {
    pyglue::complex_array a(value);
    if (a.ndim() != 2) throw std::invalid_argument("expected a matrix");
    // Read before the array is moved into the result; in the braces below the move comes first,
    // and the shape would then be asked of a moved-from object.
    const size_t rows = a.shape(0), cols = a.shape(1);
    return {std::move(a), rows, cols};
}

nb::object as_array(native::aligned_array<native::cplx>&& m, size_t rows, size_t cols) {
    return pyglue::numpy_array(std::move(m), {rows, cols});
}

// eigh(a): (values, vectors) of the Hermitian matrix in a's lower triangle.
nb::object eigh(nb::handle matrix) {
    const dense d = dense_of(matrix);
    native::hermitian_eigensystem e = native::hermitian_eigen(d.a.data(), d.rows);
    const std::vector<double> direct = native::hermitian_eigenvalues(d.a.data(), d.rows);
    // The comparison is exact, without a tolerance: computing the eigenvalues alone must give the
    // same doubles as computing them with the vectors. A NaN differs from itself and also ends
    // here.
    if (direct != e.values) throw std::logic_error("eigenvalues differ between the two solvers");
    const size_t n = e.values.size();
    nb::object vectors = as_array(std::move(e.vectors), n, n);
    return nb::make_tuple(pyglue::numpy_array(std::move(e.values)), vectors);
}

// rebuild(a, weights): V diag(weights) V^dagger for the eigenvectors V of a's lower triangle.
nb::object rebuild(nb::handle matrix, nb::handle weights) {
    const dense d = dense_of(matrix);
    const native::hermitian_eigensystem e = native::hermitian_eigen(d.a.data(), d.rows);
    std::vector<double> w;
    for (nb::handle v : weights) w.push_back(pyglue::to_float(v));
    // The weights stand in for the eigenvalues, one per eigenvector. The eigenvalues themselves
    // give the matrix back, and weights that are all 1 give the identity, up to rounding.
    if (w.size() != d.rows) throw std::invalid_argument("one weight per eigenvalue");
    return as_array(native::rebuild(e, w), d.rows, d.rows);
}

nb::object eigvals(nb::handle matrix) {
    const dense d = dense_of(matrix);
    const std::vector<native::cplx> v = native::eigenvalues(d.a.data(), d.rows);
    native::aligned_array<native::cplx> out(v.size());
    std::copy(v.begin(), v.end(), out.data());
    return pyglue::numpy_array(std::move(out), {v.size()});
}

nb::object singular_values(nb::handle matrix) {
    const dense d = dense_of(matrix);
    return pyglue::numpy_array(native::singular_values(d.a.data(), d.rows, d.cols));
}

// pinv(a, rcond): (pseudo-inverse, rank).
nb::object pinv(nb::handle matrix, double rcond) {
    const dense d = dense_of(matrix);
    native::pseudo_inverse p = native::pinv(d.a.data(), d.rows, d.cols, rcond);
    // The rank is computed a second time by the separate rank routine with the same cutoff, so
    // every call also tests that the two agree.
    if (p.rank != native::rank(d.a.data(), d.rows, d.cols, rcond)) throw std::logic_error("ranks differ");
    const size_t rank = p.rank;
    // The pseudo-inverse has the transposed shape: a 3x2 input gives a 2x3 result.
    return nb::make_tuple(as_array(std::move(p.matrix), d.cols, d.rows), rank);
}

nb::object multiply(nb::handle left, nb::handle right) {
    const dense a = dense_of(left), b = dense_of(right);
    // The inner sizes must match, since the kernel is given a.cols only and would read `right`
    // with the wrong row count. A 2x3 times a 3x4 matrix gives 2x4.
    if (a.cols != b.rows) throw std::invalid_argument("shapes do not fit");
    return as_array(native::multiply(a.a.data(), b.a.data(), a.rows, a.cols, b.cols), a.rows, b.cols);
}

// (sum, mean, population variance) of a list of floats in NumPy's summation order.
nb::object pairwise_stats(nb::list values) {
    // The order of the values matters: floating-point addition is not associative, so the same
    // numbers in another order can give a sum that differs in the last bits.
    std::vector<double> v;
    v.reserve(nb::len(values));
    for (nb::handle x : values) v.push_back(pyglue::to_float(x, "values"));
    return nb::make_tuple(native::pairwise_sum(v), native::pairwise_mean(v), native::pairwise_variance(v));
}

}  // namespace

NB_MODULE(native_engine, m) {
    // Default values shared by the registrations below. With one thread as the default, a test has
    // to pass `threads` itself to reach the parallel path.
    const nb::object one = nb::int_(1), no_threshold = nb::int_(0), msb = nb::str("msb");
    const nb::object local = nb::int_(0), pad = nb::int_(0), direct = nb::int_(13);
    // Handlers that take a `call` read their arguments by position, so each name list must match
    // the a[i] indices in its function. Inserting or moving a name here means changing those
    // indices too.
    pyglue::def(m, "gate_table", {}, gate_table, "(name, value, arity, n_params) of every gate kind.");
    pyglue::def(m, "gate_matrix", {"name", {"param", nb::float_(0.0)}}, gate_matrix);
    pyglue::def(m, "simulate",
                {"n_qubits",
                 "gates",
                 {"order", msb},
                 {"threads", one},
                 {"threshold", no_threshold},
                 {"local_bits", local},
                 {"pad_bits", pad},
                 {"direct_bits", direct},
                 {"tiles", nb::bool_(true)}},
                simulate);
    // one_by_one stands between the thread settings and the block sizes, which is why apply_gates
    // reads its run options from index 6 and not 5.
    pyglue::def(m, "apply_gates",
                {"state",
                 "gates",
                 {"order", msb},
                 {"threads", one},
                 {"threshold", no_threshold},
                 {"one_by_one", nb::bool_(false)},
                 {"local_bits", local},
                 {"pad_bits", pad},
                 {"direct_bits", direct},
                 {"tiles", nb::bool_(true)}},
                apply_gates);
    pyglue::def(m, "read_core", {"circuit"}, read_core);
    // Handlers like this one take their arguments directly as handles instead of a `call`, so the
    // number of names must equal the number of function parameters.
    pyglue::def(m, "read_backend", {"circuit"}, read_backend);
    pyglue::def(m, "simulate_backend", {"circuit"}, simulate_backend);
    pyglue::def(m, "core_of_backend", {"circuit"}, core_of_backend);
    pyglue::def(m, "simulate_core", {"circuit", {"order", msb}, {"threads", one}, {"threshold", no_threshold}},
                simulate_core);
    pyglue::def(m, "apply_in_place", {"state", "gates", {"threads", one}, {"threshold", no_threshold}}, apply_in_place);
    pyglue::def(
        m, "copy_pieces",
        {"state", "qubits", {"threads", one}, {"threshold", no_threshold}, {"local_bits", local}, {"pad_bits", pad}},
        copy_pieces);
    pyglue::def(m, "apply_matrix",
                {"state",
                 "bits",
                 "matrix",
                 {"controls", nb::int_(0)},
                 {"kernel", nb::str("fast")},
                 {"threads", one},
                 {"threshold", no_threshold}},
                apply_matrix);
    pyglue::def(m, "operation_body", {"bits", "matrix"}, operation_body);
    pyglue::def(m, "unitary",
                {"n_qubits",
                 "gates",
                 {"order", msb},
                 {"threads", one},
                 {"threshold", no_threshold},
                 {"local_bits", local},
                 {"pad_bits", pad},
                 {"direct_bits", direct},
                 {"tiles", nb::bool_(true)}},
                unitary);
    pyglue::def(m, "density",
                {"n_qubits",
                 "gates",
                 {"order", msb},
                 {"threads", one},
                 {"threshold", no_threshold},
                 {"local_bits", local},
                 {"pad_bits", pad},
                 {"direct_bits", direct},
                 {"tiles", nb::bool_(true)}},
                density);
    pyglue::def(m, "noisy_density", {"circuit", "model", {"order", msb}, {"threads", one}, {"threshold", no_threshold}},
                noisy_density,
                "The density matrix of a core circuit with the model's Kraus operators for each gate's type after it.");
    pyglue::def(m, "kraus_density", {"rho", "channels", {"order", msb}, {"threads", one}, {"threshold", no_threshold}},
                kraus_density);
    pyglue::def(m, "density_measures", {"rho", "pauli", {"order", msb}}, density_measures);
    pyglue::def(m, "probabilities",
                {"state", {"qubits", nb::none()}, {"order", msb}, {"threads", one}, {"threshold", no_threshold}},
                probabilities);
    pyglue::def(m, "expectation", {"state", "pauli", {"order", msb}, {"threads", one}, {"threshold", no_threshold}},
                expectation);
    pyglue::def(m, "expectations", {"state", "paulis", {"order", msb}, {"threads", one}, {"threshold", no_threshold}},
                expectations);
    pyglue::def(m, "measures", {"a", "b", {"rows", one}, {"threads", one}, {"threshold", no_threshold}}, measures);
    pyglue::def(m, "adjoint",
                {"n_qubits",
                 "gates",
                 "slots",
                 "params",
                 "paulis",
                 {"weights", nb::none()},
                 {"order", msb},
                 {"threads", one},
                 {"threshold", no_threshold}},
                adjoint);
    pyglue::def(m, "sample", {"probabilities", "uniforms"}, sample);
    pyglue::def(m, "pairwise_stats", {"values"}, pairwise_stats);
    pyglue::def(m, "chunks", {"n", "cost", "threads", "threshold"}, chunks);
    pyglue::def(m, "eigh", {"matrix"}, eigh);
    pyglue::def(m, "rebuild", {"matrix", "weights"}, rebuild);
    pyglue::def(m, "eigvals", {"matrix"}, eigvals);
    pyglue::def(m, "singular_values", {"matrix"}, singular_values);
    pyglue::def(m, "pinv", {"matrix", "rcond"}, pinv);
    pyglue::def(m, "multiply", {"left", "right"}, multiply);
    // Read once when the module is imported and stored as a plain attribute, whereas
    // engine_threads below is a function and asks the engine again on each call.
    m.attr("hardware_threads"_n) = native::parallel_for::hardware_threads();
    pyglue::def(
        m, "engine_threads", {}, [](const call&) -> nb::object { return nb::int_(native::engine().threads()); },
        "The thread count of the process's loop policy.");
}
