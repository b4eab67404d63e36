// korvane.visualization.circuit_drawing: core circuits as text drawings, layered diagram data and LaTeX.
//
// A drawing has one row per qubit, each starting "────"; every gate, in program order, appends one column to
// every row (its symbol on its qubits, wire elsewhere), and the rows are labelled "q<i>: " and joined.
//
// Invariants:
// - Circuits and configurations are only read. The visualizer's `config` and its `gate_symbols` are read
//   anew for every gate, so changes between calls (or a caller's table edited in place) take effect.
// - `visualize` reaches `_create_qubit_lines` and `_add_gate_to_lines` through the instance. While both are
//   this module's own, the rows stay UTF-8 std::strings and no Python list is made; otherwise the rows are
//   a Python list handed to the hooks, as a caller of `_add_gate_to_lines` sees it.
// - Every row index is bounds-checked: a CNOT or one-target gate outside [0, rows) raises IndexError before
//   any row changes (a negative index included), and so does a caller's row list shorter than n_qubits; a
//   row that is not a str raises TypeError. Controls that cannot exist (model::check_controls) are refused
//   before drawing or export starts.
// - `get_circuit_diagram` and `compare_circuits` reach `visualize` and `_compute_circuit_layers` through the
//   instance. Layer records share the gate's own `targets` list and `parameters` dictionary (and `controls`
//   list, for a gate with controls).
// - Gates drawn with two or more targets (or none) get "─sym─" on their rows and "───" elsewhere, so a
//   symbol longer than one character misaligns the following columns.
#include "model/circuit_kinds.hpp"
#include "model/core_circuit.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/pyglue.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// ------------------------------------------------------------ module state

pyglue::kept<> gate_type_enum;  // korvane.core.GateType
pyglue::kept<> cnot_type;       // GateType.CNOT
pyglue::module_ref this_module;

constexpr std::string_view wire = "─";
constexpr std::string_view row_start = "────";
constexpr std::string_view empty_column = "───";
constexpr std::string_view control_piece = "─●─";
constexpr std::string_view target_piece = "─⊕─";
constexpr std::string_view pass_piece = "─│─";

[[noreturn]] void row_out_of_range() { pyglue::raise(PyExc_IndexError, "list index out of range"); }

// ---------------------------------------------------------- VisualizationConfig

pyglue::record_type visualization_config;

/// The default table: twelve gate types, looked up on GateType by name at each build.
nb::dict default_symbols() {
    struct entry {
        const char* type;
        const char* symbol;
    };
    static constexpr entry table[] = {{"H", "H"},    {"X", "X"},   {"Y", "Y"},    {"Z", "Z"},
                                      {"S", "S"},    {"T", "T"},   {"CNOT", "⊕"}, {"CZ", "●"},
                                      {"SWAP", "×"}, {"RX", "Rx"}, {"RY", "Ry"},  {"RZ", "Rz"}};
    nb::dict symbols;
    for (const entry& e : table) symbols[gate_type_enum.handle().attr(e.type)] = nb::str(e.symbol);
    return symbols;
}

void config_post_init(nb::handle self) {
    if (self.attr("gate_symbols"_n).is_none()) self.attr("gate_symbols"_n) = default_symbols();
}

void define_visualization_config(nb::module_& m) {
    visualization_config = pyglue::record_builder(m, "VisualizationConfig")
                               .doc("Configuration for circuit visualization.")
                               .fields({{"width", "int", nb::int_(80)},
                                        {"show_measurements", "bool", nb::bool_(true)},
                                        {"show_barriers", "bool", nb::bool_(true)},
                                        {"gate_symbols", "Optional[Dict[GateType, str]]", nb::none()}})
                               .def("__post_init__", {"self"}, config_post_init,
                                    "Gives a record made without gate_symbols a fresh default table of twelve symbols.")
                               .finish();
}

// ------------------------------------------------------------ gate reading

/// A target index as a C++ integer; values past 64 bits saturate (they lie outside every circuit).
int64_t index_of(nb::handle value) { return pyglue::saturated(pyglue::index(value)); }

/// The entries of a gate's targets (any sequence) as integers.
void read_targets(nb::handle targets, std::vector<int64_t>& out) {
    out.clear();
    nb::object seq = pyglue::checked(PySequence_Fast(targets.ptr(), "gate targets must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(index_of(items[i]));
}

bool is_cnot(nb::handle gate_type) { return gate_type.is(cnot_type.handle()) || gate_type.equal(cnot_type.handle()); }

/// The symbol of a gate type: the entry of the visualizer's table when it holds the type, else the type's
/// name; a symbol that is not text in its str() form.
nb::str symbol_of(nb::handle self, nb::handle gate_type) {
    nb::object table = self.attr("config"_n).attr("gate_symbols"_n);
    nb::object symbol;
    if (PyDict_CheckExact(table.ptr())) {
        symbol = pyglue::find_item(table, gate_type);
    } else if (pyglue::contains(table, gate_type)) {
        symbol = table[gate_type];
    }
    if (!symbol.is_valid()) symbol = gate_type.attr("name"_n);
    if (PyUnicode_Check(symbol.ptr())) return nb::borrow<nb::str>(symbol);
    return nb::str(symbol);
}

// ---------------------------------------------------------- row stores

/// The rows as UTF-8 strings owned here.
struct native_rows {
    std::vector<std::string>& rows;
    size_t size() const { return rows.size(); }
    void check(size_t) const {}
    void append(size_t i, std::string_view piece) { rows[i].append(piece); }
};

/// The rows as a caller's list of str, replaced entry by entry.
struct list_rows {
    nb::handle list;
    size_t size() const { return (size_t) PyList_GET_SIZE(list.ptr()); }
    /// TypeError for a row that is not a str, as str + str would raise.
    void check(size_t i) const {
        PyObject* row = PyList_GET_ITEM(list.ptr(), (Py_ssize_t) i);
        if (!PyUnicode_Check(row))
            pyglue::raise(PyExc_TypeError, "can only concatenate str (not \"" + pyglue::type_name(row) + "\") to str");
    }
    void append(size_t i, std::string_view piece) {
        if (i >= size()) row_out_of_range();
        PyObject* row = PyList_GET_ITEM(list.ptr(), (Py_ssize_t) i);
        nb::object tail = pyglue::checked(PyUnicode_FromStringAndSize(piece.data(), (Py_ssize_t) piece.size()));
        nb::object joined = pyglue::checked(PyUnicode_Concat(row, tail.ptr()));
        PyList_SetItem(list.ptr(), (Py_ssize_t) i, joined.release().ptr());
    }
};

/// A gate's controls as integers: empty when None or empty.
void read_controls(nb::handle gate, std::vector<int64_t>& out) {
    nb::object controls = gate.attr("controls"_n);
    if (pyglue::to_bool(controls)) {
        read_targets(controls, out);
    } else {
        out.clear();
    }
}

/// Scratch space reused across the gates of one drawing.
struct gate_scratch {
    std::vector<int64_t> targets, controls;
    std::vector<char> marked;
    std::vector<std::string_view> column;
    std::string text, filler, control, pass;
};

/// `piece` followed by wire up to `width` characters.
void padded(std::string& out, std::string_view piece, size_t width) {
    out.assign(piece);
    for (size_t k = 3; k < width; ++k) out.append(wire);
}

/// The column of a gate with controls: the gate as it is drawn without them, "─●─" on each control row and
/// "─│─" on the other rows between its outermost qubits, each padded with wire to the column's width (the
/// symbol's width for a one-target gate, else three). Every control must be a row.
template <typename Rows>
void draw_controlled(nb::handle self, Rows& rows, nb::handle gate_type, int64_t n_qubits, gate_scratch& s) {
    const size_t size = rows.size();
    const size_t n = n_qubits > 0 ? (size_t) n_qubits : 0;
    auto in_range = [&](int64_t q) { return q >= 0 && (uint64_t) q < size; };
    s.column.assign(size, std::string_view());
    size_t lo = SIZE_MAX, hi = 0, width = 3;
    auto put = [&](int64_t q, std::string_view piece) {
        s.column[(size_t) q] = piece;
        lo = std::min(lo, (size_t) q);
        hi = std::max(hi, (size_t) q);
    };
    const bool cnot = is_cnot(gate_type);
    if (!cnot) {
        nb::str symbol = symbol_of(self, gate_type);
        s.text.assign(wire).append(pyglue::utf8(symbol)).append(wire);
        if (s.targets.size() == 1) width = std::max<size_t>(3, (size_t) PyUnicode_GET_LENGTH(symbol.ptr()) + 2);
    }
    padded(s.control, control_piece, width);
    padded(s.pass, pass_piece, width);
    s.filler.clear();
    for (size_t k = 0; k < width; ++k) s.filler.append(wire);

    for (int64_t c : s.controls) {
        if (!in_range(c)) row_out_of_range();
        put(c, s.control);
    }
    if (cnot) {
        if (s.targets.size() < 2 || !in_range(s.targets[0]) || !in_range(s.targets[1])) row_out_of_range();
        put(s.targets[0], control_piece);
        put(s.targets[1], target_piece);
    } else if (s.targets.size() == 1) {
        if (!in_range(s.targets[0])) row_out_of_range();
        put(s.targets[0], s.text);
    } else {
        for (int64_t q : s.targets)
            if (q >= 0 && (uint64_t) q < n) put(q, s.text);
    }
    const size_t end = std::max(n, hi + 1);
    if (end > size) row_out_of_range();
    for (size_t i = 0; i < end; ++i) rows.check(i);
    for (size_t i = 0; i < end; ++i) {
        if (!s.column[i].empty()) {
            rows.append(i, s.column[i]);
        } else if (i < n) {
            rows.append(i, i > lo && i < hi ? std::string_view(s.pass) : std::string_view(s.filler));
        }
    }
}

/// Appends one gate's column to `rows`, of which the first `n_qubits` are filled. Every row the gate will
/// touch is checked (index and type) before any changes.
template <typename Rows>
void draw_gate(nb::handle self, Rows& rows, nb::handle gate, int64_t n_qubits, gate_scratch& s) {
    nb::object gate_type = gate.attr("gate_type"_n);
    read_targets(gate.attr("targets"_n), s.targets);
    read_controls(gate, s.controls);
    if (!s.controls.empty()) return draw_controlled(self, rows, gate_type, n_qubits, s);
    const size_t size = rows.size();
    const size_t n = n_qubits > 0 ? (size_t) n_qubits : 0;
    auto check_rows = [&](size_t needed) {
        if (needed > size) row_out_of_range();
        for (size_t i = 0; i < needed; ++i) rows.check(i);
    };
    auto in_range = [&](int64_t q) { return q >= 0 && (uint64_t) q < size; };

    if (is_cnot(gate_type)) {
        if (s.targets.size() < 2) row_out_of_range();
        int64_t control = s.targets[0], target = s.targets[1];
        if (!in_range(control) || !in_range(target)) row_out_of_range();
        size_t lo = (size_t) std::min(control, target), hi = (size_t) std::max(control, target);
        check_rows(std::max(n, hi + 1));
        rows.append((size_t) control, control_piece);
        for (size_t i = lo + 1; i < hi; ++i) rows.append(i, pass_piece);
        rows.append((size_t) target, target_piece);
        for (size_t i = 0; i < n; ++i)
            if (i < lo || i > hi) rows.append(i, empty_column);
        return;
    }

    nb::str symbol = symbol_of(self, gate_type);
    s.text.assign(wire).append(pyglue::utf8(symbol)).append(wire);
    if (s.targets.size() == 1) {
        int64_t target = s.targets[0];
        if (!in_range(target)) row_out_of_range();
        check_rows(std::max(n, (size_t) target + 1));
        size_t width = (size_t) PyUnicode_GET_LENGTH(symbol.ptr()) + 2;
        s.filler.clear();
        for (size_t k = 0; k < width; ++k) s.filler.append(wire);
        rows.append((size_t) target, s.text);
        for (size_t i = 0; i < n; ++i)
            if (i != (size_t) target) rows.append(i, s.filler);
        return;
    }

    check_rows(n);
    s.marked.assign(n, 0);
    for (int64_t q : s.targets)
        if (q >= 0 && (uint64_t) q < n) s.marked[(size_t) q] = 1;
    for (size_t i = 0; i < n; ++i) rows.append(i, s.marked[i] ? std::string_view(s.text) : empty_column);
}

// ------------------------------------------------------------ CircuitVisualizer

pyglue::kept<> own_create_lines, own_add_gate;

void init(nb::handle self, nb::handle config) {
    self.attr("config"_n) = config.is_none() ? nb::handle(visualization_config.cls())() : nb::borrow(config);
}

nb::list create_qubit_lines(nb::handle, int64_t n_qubits) {
    nb::list lines;
    nb::str start(row_start.data(), row_start.size());
    for (int64_t i = 0; i < n_qubits; ++i) lines.append(start);
    return lines;
}

void add_gate_to_lines(nb::handle self, nb::list lines, nb::handle gate, int64_t n_qubits) {
    gate_scratch s;
    list_rows rows{lines};
    draw_gate(self, rows, gate, n_qubits, s);
}

/// "q<i>: " + row for each row, joined by newlines.
std::string label_rows(const std::vector<std::string>& rows) {
    size_t total = 0;
    for (const std::string& r : rows) total += r.size() + 8;
    std::string out;
    out.reserve(total);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += '\n';
        out.append("q").append(std::to_string(i)).append(": ").append(rows[i]);
    }
    return out;
}

nb::str to_str(const std::string& text) { return nb::str(text.data(), text.size()); }

nb::object visualize(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitVisualizer.visualize");
    int64_t n_qubits = model::saturated_circuit_width(circuit);
    model::check_controls(circuit);
    nb::object create = self.attr("_create_qubit_lines"_n);
    nb::object add = self.attr("_add_gate_to_lines"_n);
    bool native_create = pyglue::is_own_method(create, self, own_create_lines);
    bool native_add = pyglue::is_own_method(add, self, own_add_gate);
    nb::object gates = circuit.attr("gates"_n);
    gate_scratch s;

    if (native_create && native_add) {
        std::vector<std::string> rows(n_qubits > 0 ? (size_t) n_qubits : 0, std::string(row_start));
        native_rows store{rows};
        for (nb::handle gate : gates) draw_gate(self, store, gate, n_qubits, s);
        return to_str(label_rows(rows));
    }

    nb::object lines = create(n_qubits);
    nb::object n = nb::int_(n_qubits);
    if (native_add) {
        if (!PyList_CheckExact(lines.ptr()))
            pyglue::raise(PyExc_TypeError,
                          "Argument 'lines' has incorrect type (expected list, got " + pyglue::type_name(lines) + ")");
        list_rows store{lines};
        for (nb::handle gate : gates) draw_gate(self, store, gate, n_qubits, s);
    } else {
        for (nb::handle gate : gates) add(lines, gate, n);
    }
    std::string out;
    size_t i = 0;
    for (nb::handle row : lines) {
        if (i) out += '\n';
        out.append("q").append(std::to_string(i)).append(": ").append(pyglue::utf8(nb::str(row)));
        ++i;
    }
    return to_str(out);
}

nb::list compute_circuit_layers(nb::handle, nb::handle circuit) {
    nb::list layers;
    nb::list current;
    nb::set used;
    for (nb::handle gate : circuit.attr("gates"_n)) {
        nb::object targets = gate.attr("targets"_n);
        nb::set qubits(targets);
        nb::object controls = gate.attr("controls"_n);
        const bool controlled = pyglue::to_bool(controls);
        if (controlled) qubits.attr("update"_n)(controls);
        bool clash = false;
        for (nb::handle q : qubits) {
            if (pyglue::contains(used, q)) {
                clash = true;
                break;
            }
        }
        if (clash) {
            if (nb::len(current)) layers.append(current);
            current = nb::list();
            used = nb::set();
        }
        nb::dict record;
        record["gate_type"_n] = gate.attr("gate_type"_n).attr("name"_n);
        record["targets"_n] = targets;
        record["parameters"_n] = gate.attr("parameters"_n);
        if (controlled) record["controls"_n] = controls;
        current.append(record);
        for (nb::handle q : qubits) used.add(q);
    }
    if (nb::len(current)) layers.append(current);
    return layers;
}

nb::dict get_circuit_diagram(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitVisualizer.get_circuit_diagram");
    nb::object layers = self.attr("_compute_circuit_layers"_n)(circuit);
    nb::object n_qubits = circuit.attr("n_qubits"_n);
    nb::object n_gates = nb::int_(nb::len(nb::object(circuit.attr("gates"_n))));
    nb::object depth = circuit.attr("depth"_n);
    nb::object ascii = self.attr("visualize"_n)(circuit);
    nb::dict d;
    d["n_qubits"_n] = n_qubits;
    d["n_gates"_n] = n_gates;
    d["depth"_n] = depth;
    d["layers"_n] = layers;
    d["ascii"_n] = ascii;
    return d;
}

nb::dict circuit_summary(nb::handle self, nb::handle circuit) {
    nb::dict d;
    d["ascii"_n] = self.attr("visualize"_n)(circuit);
    d["n_gates"_n] = nb::int_(nb::len(nb::object(circuit.attr("gates"_n))));
    d["depth"_n] = circuit.attr("depth"_n);
    return d;
}

nb::dict compare_circuits(nb::handle self, nb::handle circuit1, nb::handle circuit2) {
    for (nb::handle c : {circuit1, circuit2})
        model::require_circuit_kind(c, model::circuit_kind::core, "CircuitVisualizer.compare_circuits");
    nb::dict first = circuit_summary(self, circuit1);
    nb::dict second = circuit_summary(self, circuit2);
    nb::dict differences;
    differences["gate_diff"_n] = pyglue::subtract(second["n_gates"_n], first["n_gates"_n]);
    differences["depth_diff"_n] = pyglue::subtract(second["depth"_n], first["depth"_n]);
    nb::dict d;
    d["circuit1"_n] = first;
    d["circuit2"_n] = second;
    d["differences"_n] = differences;
    return d;
}

nb::object export_latex(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "CircuitVisualizer.export_latex");
    int64_t n_qubits = model::saturated_circuit_width(circuit);
    model::check_controls(circuit);
    size_t n = n_qubits > 0 ? (size_t) n_qubits : 0;
    std::vector<std::string> rows(n, std::string("\\ket{0} & "));
    std::vector<char> marked(n, 0);
    std::vector<int64_t> targets, controls;
    std::string cell;
    bool first = true;
    for (nb::handle gate : circuit.attr("gates"_n)) {
        nb::object gate_type = gate.attr("gate_type"_n);
        read_targets(gate.attr("targets"_n), targets);
        read_controls(gate, controls);
        nb::str symbol = symbol_of(self, gate_type);
        cell.assign("\\gate{").append(pyglue::utf8(symbol)).append("}");
        for (int64_t q : targets)
            if (q >= 0 && (uint64_t) q < n) marked[(size_t) q] = 1;
        for (int64_t q : controls)  // \ctrl{d}: a control joined to the row d below (above when negative)
            if (q >= 0 && (uint64_t) q < n && !targets.empty()) marked[(size_t) q] = 2;
        for (size_t i = 0; i < n; ++i) {
            if (!first) rows[i].append(" & ");
            if (marked[i] == 2) {
                rows[i].append("\\ctrl{").append(std::to_string(targets[0] - (int64_t) i)).append("}");
            } else {
                rows[i].append(marked[i] ? std::string_view(cell) : std::string_view("\\qw"));
            }
            marked[i] = 0;
        }
        first = false;
    }
    std::string out = "\\begin{quantikz}";
    for (const std::string& row : rows) out.append("\n").append(row).append(" \\\\");
    out.append("\n\\end{quantikz}");
    return to_str(out);
}

constexpr const char* export_latex_doc =
    "The circuit as one quantikz environment: a line per qubit, \"\\ket{0} & \", one cell per gate joined by "
    "\" & \", then \" \\\\\".\n\n"
    "A cell is \\gate{symbol} on the gate's targets (every target, a CNOT's control included), \\ctrl{d} on "
    "each of its controls (d the row offset to its first target) and \\qw elsewhere; every gate has a column "
    "of its own. Symbols come from config.gate_symbols (else the gate type's name) and are written without "
    "escaping, so a table may hold TeX such as R_x or \\theta. Untrusted "
    "text must never be placed in gate_symbols, and exported fragments should be compiled without shell "
    "escape. The default symbols ⊕, ● and × need LuaLaTeX, XeLaTeX or a Unicode set-up for pdfLaTeX.";

void bind_own(nb::handle cls, pyglue::kept<>& into, const pyglue::name& name) {
    into = nb::object(cls.attr("__dict__"_n))[name.handle()];
}

void define_circuit_visualizer(nb::module_& m) {
    pyglue::class_builder cls(m, "CircuitVisualizer");
    cls.doc("Visualizer for quantum circuits.\n\nCreates text-based and structured representations of circuits.")
        .def("__init__", {"self", {"config", nb::none()}}, init)
        .def("visualize", {"self", "circuit"}, visualize,
             "The circuit as text: one labelled row per qubit, one column per gate in program order.")
        .def("_create_qubit_lines", {"self", "n_qubits"}, create_qubit_lines,
             "A new list of n_qubits rows, each \"────\".")
        .def("_add_gate_to_lines", {"self", "lines", "gate", "n_qubits"}, add_gate_to_lines,
             "Appends the gate's column to the first n_qubits rows of lines, in place.\n\n"
             "A gate with two or more targets draws \"─sym─\" on its rows and \"───\" elsewhere, so a symbol "
             "longer than one character leaves that column's rows of unequal length. A gate's controls draw "
             "\"─●─\", joined to its targets by \"─│─\".")
        .def("get_circuit_diagram", {"self", "circuit"}, get_circuit_diagram,
             "Sizes, layers and text drawing of the circuit as one dictionary.")
        .def("_compute_circuit_layers", {"self", "circuit"}, compute_circuit_layers,
             "The gates in layers of disjoint qubits (targets and controls), in one pass in program order; the "
             "record of a gate with controls also holds its \"controls\" list.")
        .def("compare_circuits", {"self", "circuit1", "circuit2"}, compare_circuits,
             "Both circuits' drawings, gate counts and depths, with the second's differences from the first.")
        .def("export_latex", {"self", "circuit"}, export_latex, export_latex_doc);
    nb::object type = cls.finish();
    bind_own(type, own_create_lines, "_create_qubit_lines"_n);
    bind_own(type, own_add_gate, "_add_gate_to_lines"_n);
}

// ------------------------------------------------------------ visualize_circuit

nb::object visualize_circuit(nb::handle circuit, nb::handle config) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "visualize_circuit");
    nb::object visualizer = this_module.attr("CircuitVisualizer"_n)(config);
    return visualizer.attr("visualize"_n)(circuit);
}

void define_visualize_circuit(nb::module_& m) {
    pyglue::def(m, "visualize_circuit", {"circuit", {"config", nb::none()}}, visualize_circuit,
                "Draws the circuit with a new CircuitVisualizer(config).");
}

}  // namespace

NB_MODULE(circuit_drawing, m) {
    m.doc() = "Text drawings, layered diagram data and LaTeX (quantikz) export of core circuits.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core", {"UnifiedCircuit", {"GateType", gate_type_enum}});
    cnot_type = gate_type_enum.handle().attr("CNOT"_n);
    define_visualization_config(m);
    define_circuit_visualizer(m);
    define_visualize_circuit(m);
}
