// korvane/backends/sync_simulator.cpp: what the synchronous simulator backends share.
#include "korvane/backends/sync_simulator.hpp"
#include "native/gates.hpp"
#include "native/interrupt.hpp"
#include "model/backend_circuit.hpp"
#include "model/backend_gates.hpp"
#include "model/core_circuit.hpp"
#include "model/run_checks.hpp"
#include "imports.hpp"
#include "pyglue/arrays.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

using namespace pyglue::literals;

namespace imports = korvane::backends::imports;

namespace korvane::backends {

nb::object with_parameters(nb::handle circuit, const std::optional<nb::dict>& parameters) {
    if (!parameters || PyDict_GET_SIZE(parameters->ptr()) == 0) return nb::borrow(circuit);
    return circuit.attr("bind_parameters"_n)(*parameters);
}

int64_t check_run(nb::handle self, nb::handle circuit, int64_t shots, uint64_t bytes_per_amplitude,
                  uint64_t bytes_per_sample) {
    const int64_t n = model::circuit_width(circuit);
    if (n < 0) pyglue::raise(PyExc_ValueError, "n_qubits must be non-negative, got " + std::to_string(n));
    nb::object max_qubits = self.attr("get_capabilities"_n)().attr("max_qubits"_n);
    model::check_qubit_limit(n, pyglue::to_int(max_qubits, "max_qubits"));
    model::check_state_memory(n, bytes_per_amplitude);
    if (shots >= 0) model::check_result_memory(shots, uint64_t(shots), bytes_per_sample * uint64_t(n));
    model::check_core_gates(circuit);
    return n;
}

nb::object no_samples(nb::handle shots, int64_t n) {
    return imports::np_zeros(nb::make_tuple(shots, n), nb::arg("dtype") = imports::np_int64.get());
}

bool is_z(nb::handle observable) {
    return PyUnicode_Check(observable.ptr()) && PyUnicode_CompareWithASCIIString(observable.ptr(), "Z") == 0;
}

// ------------------------------------------------------------------ counting

namespace {

// A C-contiguous int64 view of a two-dimensional array, released with the view.
class sample_rows {
public:
    explicit sample_rows(nb::handle samples)
        : array_(imports::np_ascontiguousarray(samples, nb::arg("dtype") = imports::np_int64.get())),
          view_(array_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {
        if (view_->ndim != 2)
            pyglue::raise(PyExc_ValueError, "samples must be a two-dimensional array, got " +
                                                std::to_string(view_->ndim) + " dimensions");
        rows = (size_t) view_->shape[0];
        cols = (size_t) view_->shape[1];
        data = static_cast<const int64_t*>(view_.data());
    }

    const int64_t* row(size_t r) const { return data + r * cols; }

    size_t rows = 0, cols = 0;
    const int64_t* data = nullptr;

private:
    nb::object array_;
    pyglue::buffer_view view_;
};

// One distinct row: where it first occurs (or its packed bits) and how often it occurs.
struct outcome {
    uint64_t key;
    uint64_t count;
};

/// Polls for Ctrl-C once per this many items of a pass over the samples.
constexpr size_t poll_stride = size_t(1) << 16;

bool all_binary(const sample_rows& s, native::interrupt_poller& interrupts) {
    const size_t n = s.rows * s.cols;
    for (size_t begin = 0; begin < n; begin += poll_stride) {
        const size_t end = std::min(n, begin + poll_stride);
        if (!std::all_of(s.data + begin, s.data + end, [](int64_t v) { return v == 0 || v == 1; })) return false;
        interrupts.poll();
    }
    return true;
}

/// Sorts codes below 2^bits: a stable counting pass per 11-bit digit, least significant first, a pass left out
/// when every code has the same digit.
void radix_sort(std::vector<uint64_t>& codes, size_t bits, std::vector<uint64_t>& sorted,
                native::interrupt_poller& interrupts) {
    constexpr unsigned digit_bits = 11;
    constexpr uint64_t mask = (uint64_t(1) << digit_bits) - 1;
    for (size_t shift = 0; shift < bits; shift += digit_bits) {
        std::array<size_t, mask + 2> start{};
        for (size_t i = 0; i < codes.size(); ++i) {
            ++start[((codes[i] >> shift) & mask) + 1];
            if (i % poll_stride == 0) interrupts.poll();
        }
        if (std::find(start.begin(), start.end(), codes.size()) != start.end()) continue;
        std::partial_sum(start.begin(), start.end(), start.begin());
        sorted.resize(codes.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            sorted[start[(codes[i] >> shift) & mask]++] = codes[i];
            if (i % poll_stride == 0) interrupts.poll();
        }
        codes.swap(sorted);
    }
}

/// The outcomes of two ascending lists in one ascending list, the counts of a code in both added.
std::vector<outcome> merged(const std::vector<outcome>& a, const std::vector<outcome>& b) {
    std::vector<outcome> out;
    out.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].key < b[j].key) {
            out.push_back(a[i++]);
        } else if (b[j].key < a[i].key) {
            out.push_back(b[j++]);
        } else {
            out.push_back({a[i].key, a[i].count + b[j].count});
            ++i, ++j;
        }
    }
    out.insert(out.end(), a.begin() + i, a.end());
    out.insert(out.end(), b.begin() + j, b.end());
    return out;
}

/// Rows counted per block of this many, so the memory of a count does not grow with the shots.
constexpr size_t rows_per_block = size_t(1) << 20;

/// Rows this narrow are counted in one bin per possible code (at most 2^20 bins), without sorting.
constexpr size_t widest_binned_row = 20;

// Rows of at most 64 bits become integer codes, column 0 the most significant bit, so ascending codes are
// ascending bitstrings. Narrow rows are binned by code; wider ones are sorted a block at a time, which groups
// equal rows, and each block's outcomes merged into those before.
std::vector<outcome> count_codes(const sample_rows& s, native::interrupt_poller& interrupts) {
    auto code_of = [&](size_t r) {
        const int64_t* v = s.row(r);
        uint64_t code = 0;
        for (size_t c = 0; c < s.cols; ++c) code = (code << 1) | (uint64_t) v[c];
        return code;
    };
    std::vector<outcome> out;
    if (s.cols <= widest_binned_row && (size_t(1) << s.cols) <= std::max(s.rows, poll_stride)) {
        std::vector<uint64_t> bins(size_t(1) << s.cols);
        for (size_t r = 0; r < s.rows; ++r) {
            ++bins[code_of(r)];
            if (r % poll_stride == 0) interrupts.poll();
        }
        for (size_t code = 0; code < bins.size(); ++code)
            if (bins[code]) out.push_back({code, bins[code]});
        return out;
    }
    std::vector<uint64_t> codes, scratch;
    std::vector<outcome> block;
    for (size_t begin = 0; begin < s.rows; begin += rows_per_block) {
        const size_t end = std::min(s.rows, begin + rows_per_block);
        codes.resize(end - begin);
        for (size_t r = begin; r < end; ++r) {
            codes[r - begin] = code_of(r);
            if (r % poll_stride == 0) interrupts.poll();
        }
        radix_sort(codes, s.cols, scratch, interrupts);
        block.clear();
        for (size_t i = 0; i < codes.size();) {
            size_t j = i;
            while (j < codes.size() && codes[j] == codes[i]) ++j;
            block.push_back({codes[i], j - i});
            i = j;
        }
        out = out.empty() ? block : merged(out, block);
    }
    return out;
}

// Any other rows: row indices sorted by their entries, compared from column 0.
std::vector<outcome> count_rows_by_value(const sample_rows& s) {
    auto less = [&](size_t a, size_t b) {
        return std::lexicographical_compare(s.row(a), s.row(a) + s.cols, s.row(b), s.row(b) + s.cols);
    };
    std::vector<size_t> order(s.rows);
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), less);
    std::vector<outcome> out;
    for (size_t i = 0; i < order.size();) {
        size_t end = i;
        while (end < order.size() && !less(order[i], order[end])) ++end;
        out.push_back({order[i], end - i});
        i = end;
    }
    return out;
}

}  // namespace

tally count_rows(nb::handle samples, int64_t shots) {
    sample_rows s(samples);
    native::interrupt_poller interrupts;
    bool binary = false;
    std::vector<outcome> outcomes;
    {
        nb::gil_scoped_release quiet;
        binary = s.cols <= 64 && all_binary(s, interrupts);
        outcomes = binary ? count_codes(s, interrupts) : count_rows_by_value(s);
    }
    tally t;
    std::string text;
    for (const outcome& o : outcomes) {
        interrupts.poll();
        text.clear();
        if (binary) {
            for (size_t c = 0; c < s.cols; ++c) text += (o.key >> (s.cols - 1 - c)) & 1 ? '1' : '0';
        } else {
            for (size_t c = 0; c < s.cols; ++c) text += std::to_string(s.row(o.key)[c]);
        }
        nb::str key(text.data(), text.size());
        t.counts[key] = pyglue::checked(PyLong_FromUnsignedLongLong(o.count));
        t.probabilities[key] = nb::float_((double) o.count / (double) shots);
    }
    return t;
}

nb::object capabilities(nb::handle module, int max_qubits) {
    using native::gate_kind;
    nb::list native_gates;
    for (gate_kind k : {gate_kind::h, gate_kind::x, gate_kind::y, gate_kind::z, gate_kind::s, gate_kind::t,
                        gate_kind::rx, gate_kind::ry, gate_kind::rz, gate_kind::cnot, gate_kind::cz, gate_kind::swap})
        native_gates.append(model::core_gate_type(k));
    // execute_circuit runs every backend-interface gate type, so validate_circuit accepts them.
    nb::list gate_types;
    for (const model::backend::gate_info& g : model::backend::gate_table)
        gate_types.append(model::backend::gate_type(g.kind));
    return module.attr("BackendCapabilities"_n)(
        nb::arg("max_qubits") = max_qubits, nb::arg("supported_gates") = gate_types,
        nb::arg("backend_type") = module.attr("BackendType"_n).attr("SIMULATOR"_n), nb::arg("supports_batching") = true,
        nb::arg("supports_shots") = true, nb::arg("supports_state_vector") = true,
        nb::arg("supports_density_matrix") = false, nb::arg("native_gates") = native_gates);
}

nb::object make_result(nb::handle result_type, nb::handle samples, int64_t shots, nb::dict metadata) {
    tally t = count_rows(samples, shots);
    return result_type(nb::arg("counts") = t.counts, nb::arg("probabilities") = t.probabilities,
                       nb::arg("total_shots") = shots, nb::arg("metadata") = metadata, nb::arg("samples") = samples);
}

// ------------------------------------------------------------------ batches and the asynchronous contract

namespace {

nb::list execute_batch(nb::handle self, nb::list circuits, nb::int_ shots, std::optional<nb::list> parameters) {
    size_t n = nb::len(circuits);
    if (parameters) n = std::min(n, (size_t) nb::len(*parameters));
    nb::object execute = self.attr("execute"_n);
    nb::list results;
    for (size_t i = 0; i < n; ++i) {
        nb::object params = parameters ? nb::object((*parameters)[i]) : nb::none();
        results.append(execute(circuits[i], nb::arg("shots") = shots, nb::arg("parameters") = params));
    }
    return results;
}

/// The result of a run of every qubit cut to the `measured` qubits, in that order (the result itself when
/// they are none, meaning every qubit, or every qubit in order).
nb::object measured_only(nb::handle result, const std::vector<int>& measured, int n_qubits, int64_t shots) {
    bool every = measured.empty() || measured.size() == size_t(n_qubits);
    for (size_t i = 0; every && i < measured.size(); ++i) every = measured[i] == int(i);
    if (every) return nb::borrow(result);
    nb::list columns;
    for (int q : measured) columns.append(q);
    nb::object samples = imports::np_take(result.attr("samples"_n), columns, nb::arg("axis") = 1);
    nb::dict metadata = nb::borrow<nb::dict>(nb::object(result.attr("metadata"_n)));
    return make_result(nb::handle((PyObject*) Py_TYPE(result.ptr())), samples, shots, metadata);
}

// Awaits nothing: a "parameters" keyword is passed on, other keywords are ignored. A backend-interface
// circuit runs as the core circuit of its gates, and its MEASURE gates choose the qubits reported.
pyglue::task execute_circuit(nb::object self, nb::object circuit, nb::int_ shots, nb::dict kwargs) {
    nb::object params = pyglue::find_item(kwargs, nb::str("parameters"));
    nb::object execute = self.attr("execute"_n);
    if (!params.is_valid()) params = nb::none();
    if (!model::backend::is_backend_circuit(circuit))
        co_return execute(circuit, nb::arg("shots") = shots, nb::arg("parameters") = params);
    const model::backend::native_reading reading = model::backend::read_backend_circuit(circuit);
    nb::object result = execute(model::backend::core_circuit_of(reading.circuit), nb::arg("shots") = shots,
                                nb::arg("parameters") = params);
    co_return measured_only(result, reading.measured, reading.circuit.n_qubits, pyglue::to_int(shots, "shots"));
}

}  // namespace

void add_contract(pyglue::class_builder& cls, void (*close_now)(nb::handle self)) {
    cls.def("execute_batch", {"self", "circuits", {"shots", nb::int_(1000)}, {"parameters", nb::none()}}, execute_batch,
            "execute() for each circuit in order, paired with parameters by position; stops at the shorter\n"
            "list. The first error ends the batch.")
        .def(
            "initialize", {"self"}, [](nb::handle) { return pyglue::completed(); },
            "Nothing to prepare: a simulator backend is ready once constructed.", pyglue::coroutine)
        .def("execute_circuit", {"self", "circuit", {"shots", nb::int_(1000)}, "**kwargs"}, execute_circuit,
             "Runs execute(circuit, shots=shots) when awaited; a \"parameters\" keyword is passed on,\n"
             "other keywords are ignored. A backend-interface QuantumCircuit runs as the core circuit of its\n"
             "gates (PHASE as RZ, equal up to a global phase); its MEASURE gates give the qubits reported, in\n"
             "their order (every qubit when there are none), the first leftmost.")
        .def(
            "is_available", {"self"}, [](nb::handle self) { return pyglue::to_bool(self.attr("_initialized"_n)); },
            "True until close() has been called.")
        .def(
            "close", {"self"},
            [close_now](nb::handle self) {
                close_now(self);
                return pyglue::completed();
            },
            "Closes the backend at once. The awaitable it returns has nothing left to do, so both\n"
            "backend.close() and await backend.close() work.");
}

}  // namespace korvane::backends
