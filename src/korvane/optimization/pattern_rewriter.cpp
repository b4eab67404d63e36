// korvane.optimization.pattern_rewriter: template peephole rewriting and rotation merging on core circuits.
//
// OptimizationTemplate names a run of gate types and its replacement; TemplateOptimizer finds every
// template's runs as consecutive gates and rebuilds the circuit in one left-to-right pass;
// optimize_rotation_sequences merges runs of adjacent same-axis rotations on one qubit.
//
// Invariants:
// - No pass changes the circuit it is given. A result is a new UnifiedCircuit filled through its add_gate
//   with each gate's own type, targets, parameters and controls; the template optimizer returns its input
//   itself when nothing matches.
// - A gate with controls is opaque: it matches no template entry and neither heads nor joins a rotation
//   run, so it is copied as it is.
// - find_matches, apply_templates and the matcher reach each other through attribute lookup on the
//   optimizer; the matcher runs natively over one snapshot of the gates while the lookup finds this
//   module's own _matches_template.
// - Each pass reads a gate's type, targets and controls at most once, through the circuit bridge's gate views.
// - Angle sums go through Python's number protocol (1 + 2 is the int 3); an angle that is not a plain real
//   number (int, float or NumPy real) is never summed: its rotation passes through unchanged.
// - No logging and no module-wide state beyond the classes kept from import.
#include "pyglue/pyglue.hpp"
#include "model/core_circuit.hpp"
#include "model/gate_views.hpp"
#include "pyglue/numbers.hpp"
#include "model/circuit_kinds.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

using model::gate_view;
using model::pass_state;
using native::gate_kind;

// ------------------------------------------------------------ module state

struct rewriter_objects {
    pyglue::kept<> circuit, gate;
    pyglue::kept<> matches_template_fn;  // this module's own _matches_template, to recognise no override
} core_model;

pyglue::record_type template_record;  // OptimizationTemplate
pyglue::module_ref this_module;       // TemplateOptimizer is looked up here at call time

nb::handle member(gate_kind k) { return model::core_gate_type(k); }

/// gate_type == expected, natively when both are core members (members compare by identity).
bool type_is(pass_state& p, gate_view& v, nb::handle expected) {
    gate_kind k = p.kind_of(v);
    std::optional<gate_kind> e = model::find_core_gate_kind(expected);
    if (k != model::other_gate_kind && e) return k == *e;
    return nb::handle(v.type).equal(expected);
}

// ------------------------------------------------------------- templates

nb::object make_template(nb::handle name, nb::handle pattern, nb::handle replacement, nb::handle description,
                         Py_ssize_t savings) {
    return template_record.make({name, pattern, replacement, nb::int_(1), description, nb::int_(savings)});
}

nb::list types(std::initializer_list<gate_kind> kinds) {
    nb::list out;
    for (gate_kind k : kinds) out.append(member(k));
    return out;
}

nb::list standard_templates() {
    nb::list out;
    out.append(make_template(nb::str("hadamard_cancel"), types({gate_kind::h, gate_kind::h}), nb::list(),
                             nb::str("Cancel adjacent Hadamard gates"), 2));
    for (gate_kind k : {gate_kind::x, gate_kind::y, gate_kind::z}) {
        std::string text = pyglue::format(member(k), "");
        out.append(make_template(nb::str((text + "_cancel").c_str()), types({k, k}), nb::list(),
                                 nb::str(("Cancel adjacent " + text + " gates").c_str()), 2));
    }
    out.append(make_template(nb::str("s_to_z"), types({gate_kind::s, gate_kind::s}), types({gate_kind::z}),
                             nb::str("Two S gates = Z gate"), 1));
    out.append(make_template(nb::str("t4_to_z"), types({gate_kind::t, gate_kind::t, gate_kind::t, gate_kind::t}),
                             types({gate_kind::z}), nb::str("Four T gates = Z gate"), 3));
    out.append(make_template(nb::str("xzx_simplify"), types({gate_kind::x, gate_kind::z, gate_kind::x}),
                             types({gate_kind::z}), nb::str("Simplify X Z X pattern"), 2));
    out.append(make_template(nb::str("hxh_to_z"), types({gate_kind::h, gate_kind::x, gate_kind::h}),
                             types({gate_kind::z}), nb::str("H X H = Z"), 2));
    out.append(make_template(nb::str("hzh_to_x"), types({gate_kind::h, gate_kind::z, gate_kind::h}),
                             types({gate_kind::x}), nb::str("H Z H = X"), 2));
    return out;
}

nb::object create_optimization_template(nb::str name, nb::list pattern, nb::list replacement, nb::str description) {
    Py_ssize_t savings = Py_ssize_t(nb::len(pattern)) - Py_ssize_t(nb::len(replacement));
    return make_template(name, pattern, replacement, description, savings);
}

void define_templates(nb::module_& m) {
    template_record = pyglue::record_builder(m, "OptimizationTemplate")
                          .doc("A peephole rewrite: a run of gate types and the gate types put in its place.")
                          .fields({{"name", "str"},
                                   {"pattern", "list[GateType]"},
                                   {"replacement", "list[GateType]"},
                                   {"pattern_qubits", "int"},
                                   {"description", "str"},
                                   {"savings", "int"}})
                          .finish();
    pyglue::def(m, "standard_templates", {}, standard_templates,
                "The nine built-in templates, as new records with new lists at every call.");
    pyglue::def(m, "create_optimization_template",
                {"name", "pattern_gates", "replacement_gates", {"description", nb::str("")}},
                create_optimization_template,
                "A template with pattern_qubits 1 holding the given lists themselves; savings is the pattern\n"
                "length minus the replacement length (zero or negative allowed).");
}

// ----------------------------------------------------- template optimizer

/// What the matcher needs of one template, read once per scan.
struct pattern_t {
    std::vector<nb::object> types;
    bool one_qubit = false;  // pattern_qubits == 1
};

pattern_t read_pattern(nb::handle tmpl) {
    pattern_t out;
    nb::object pattern = pyglue::list_of(nb::object(tmpl.attr("pattern"_n)));
    Py_ssize_t n = PyList_GET_SIZE(pattern.ptr());
    out.types.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) out.types.push_back(nb::borrow(PyList_GET_ITEM(pattern.ptr(), i)));
    out.one_qubit = nb::object(tmpl.attr("pattern_qubits"_n)).equal(nb::int_(1));
    return out;
}

/// Position `start + k` of a list of n gates as Python indexes it; IndexError outside.
size_t position(int64_t start, size_t k, size_t n) { return model::list_position(start + (int64_t) k, n); }

/// The matcher on a pass's views. Types first, then qubits: with pattern_qubits 1 every later gate has the
/// single target equal to the first gate's first target; otherwise every gate has the first gate's targets.
bool matches(pass_state& p, int64_t start, const pattern_t& pat) {
    size_t n = p.seq.size(), len = pat.types.size();
    if (len == 0 || start + (int64_t) len > (int64_t) n) return false;
    for (size_t k = 0; k < len; ++k)
        if (!type_is(p, p.seq[position(start, k, n)], pat.types[k])) return false;
    // A controlled gate has no template: it matches no pattern entry.
    for (size_t k = 0; k < len; ++k)
        if (p.loaded(p.seq[position(start, k, n)]).has_controls) return false;
    gate_view& first = p.loaded(p.seq[position(start, 0, n)]);
    if (pat.one_qubit) {
        nb::object qubit = model::first_target(first);
        for (size_t k = 1; k < len; ++k)
            if (!model::single_target_is(p.loaded(p.seq[position(start, k, n)]), qubit)) return false;
        return true;
    }
    for (size_t k = 1; k < len; ++k)
        if (!model::same_targets(first, p.loaded(p.seq[position(start, k, n)]))) return false;
    return true;
}

void optimizer_init(nb::handle self, nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "TemplateOptimizer");
    self.attr("circuit"_n) = circuit;
    self.attr("templates"_n) = standard_templates();
}

bool matches_template(nb::handle self, int64_t start_idx, nb::handle tmpl) {
    pass_state p(self.attr("circuit"_n));
    return matches(p, start_idx, read_pattern(tmpl));
}

nb::list find_matches(nb::handle self) {
    nb::list result;
    nb::object circuit = self.attr("circuit"_n);
    nb::object gates = circuit.attr("gates"_n);
    nb::object found = self.attr("_matches_template"_n);
    bool own = pyglue::is_own_method(found, self, core_model.matches_template_fn);
    nb::object templates = pyglue::list_of(nb::object(self.attr("templates"_n)));
    std::optional<pass_state> p;
    if (own) p.emplace(circuit);
    for (nb::handle tmpl : templates) {
        std::optional<pattern_t> pat;
        if (own) pat = read_pattern(tmpl);
        auto pattern_length = [&] {
            return own ? (Py_ssize_t) pat->types.size() : Py_ssize_t(nb::len(nb::object(tmpl.attr("pattern"_n))));
        };
        // An empty pattern would never advance the scan: such a template matches nowhere.
        if (pattern_length() == 0) continue;
        auto gate_count = [&] { return own ? (Py_ssize_t) p->seq.size() : Py_ssize_t(nb::len(gates)); };
        Py_ssize_t i = 0;
        while (i <= gate_count() - pattern_length()) {
            bool hit = own ? matches(*p, i, *pat) : pyglue::to_bool(found(nb::int_(i), tmpl));
            if (hit) {
                result.append(nb::make_tuple(nb::int_(i), tmpl));
                i += pattern_length();
            } else {
                ++i;
            }
        }
    }
    return result;
}

nb::list create_replacement_gates(nb::handle self, nb::handle start_idx, nb::handle tmpl) {
    int64_t start = pyglue::to_int(start_idx, "start_idx");
    nb::object gates = nb::object(self.attr("circuit"_n)).attr("gates"_n);
    Py_ssize_t length = Py_ssize_t(nb::len(nb::object(tmpl.attr("pattern"_n))));
    nb::object window = pyglue::slice(gates, nb::int_((Py_ssize_t) start), nb::int_((Py_ssize_t) start + length));
    nb::object first = pyglue::item(window, 0);
    nb::object targets = first.attr("targets"_n);
    nb::list out;
    for (nb::handle type : nb::object(tmpl.attr("replacement"_n))) {
        nb::dict kw;
        kw["gate_type"_n] = type;
        kw["targets"_n] = targets;
        out.append(core_model.gate(**kw));
    }
    return out;
}

nb::object apply_templates(nb::handle self) {
    nb::object matches = pyglue::list_of(nb::object(self.attr("find_matches"_n)()));
    nb::object circuit = self.attr("circuit"_n);
    Py_ssize_t m = PyList_GET_SIZE(matches.ptr());
    if (m == 0) return circuit;

    struct match {
        int64_t start;
        nb::object tmpl;
        Py_ssize_t length;
    };
    std::vector<match> sorted;
    sorted.reserve((size_t) m);
    for (Py_ssize_t k = 0; k < m; ++k) {
        nb::handle item = PyList_GET_ITEM(matches.ptr(), k);
        nb::object start = item[0], tmpl = item[1];
        Py_ssize_t length = Py_ssize_t(nb::len(nb::object(tmpl.attr("pattern"_n))));
        sorted.push_back({pyglue::to_int(start, "start_idx"), tmpl, length});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const match& a, const match& b) { return a.start > b.start; });

    model::pass_result add(core_model.circuit, circuit.attr("n_qubits"_n));
    const nb::object& result = add.circuit();
    nb::object snapshot = pyglue::list_of(nb::object(circuit.attr("gates"_n)));
    size_t n = (size_t) PyList_GET_SIZE(snapshot.ptr());

    std::vector<bool> replaced(n, false);
    std::unordered_map<int64_t, const match*> first_at;  // the first match in sorted order per start
    for (const match& mt : sorted) {
        for (int64_t i = std::max<int64_t>(mt.start, 0); i < mt.start + mt.length && i < (int64_t) n; ++i)
            replaced[(size_t) i] = true;
        // A match of no gates covers nothing, so it is never applied (and cannot stall the walk).
        if (mt.length > 0) first_at.emplace(mt.start, &mt);
    }
    size_t i = 0;
    while (i < n) {
        if (replaced[i]) {
            auto it = first_at.find((int64_t) i);
            if (it != first_at.end()) {
                const match& mt = *it->second;
                nb::object gates = self.attr("_create_replacement_gates"_n)(nb::int_(mt.start), mt.tmpl);
                for (nb::handle g : gates) add.add_copy_of(g);
                i += (size_t) mt.length;
                continue;
            }
        }
        add.add_copy_of(nb::handle(PyList_GET_ITEM(snapshot.ptr(), (Py_ssize_t) i)));
        ++i;
    }
    return result;
}

nb::object match_and_replace_templates(nb::handle circuit, nb::handle templates) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "match_and_replace_templates");
    if (!templates.is_none() && !PyList_CheckExact(templates.ptr()))
        pyglue::raise_arg_type("templates", "list", templates);
    nb::object optimizer = this_module.attr("TemplateOptimizer"_n)(circuit);
    if (!templates.is_none()) optimizer.attr("templates"_n) = templates;
    return optimizer.attr("apply_templates"_n)();
}

void define_optimizer(nb::module_& m) {
    pyglue::class_builder cls(m, "TemplateOptimizer");
    cls.doc(
           "Peephole optimizer that replaces runs of consecutive gates matching a template's pattern.\n\n"
           "templates starts as standard_templates() and is tried in list order. Templates with an empty\n"
           "pattern match nowhere; with pattern_qubits 1 every gate of a run acts on one qubit, otherwise\n"
           "every gate of a run has the first gate's target list. Angles are never compared: a custom\n"
           "template over parameterised types ignores them.")
        .def("__init__", {"self", "circuit"}, optimizer_init)
        .def(
            "add_template", {"self", "template"},
            [](nb::handle self, nb::handle tmpl) { nb::object(self.attr("templates"_n)).attr("append"_n)(tmpl); },
            "Append template to the end of templates.")
        .def("find_matches", {"self"}, find_matches,
             "Every (start index, template) match, grouped by template in list order, ascending starts.")
        .def("apply_templates", {"self"}, apply_templates,
             "A new circuit with the matched runs replaced in one left-to-right pass, or circuit itself\n"
             "when nothing matches. Among matches at one start the earliest template wins; a match starting\n"
             "inside an applied window is not applied.")
        .def("_matches_template", {"self", "start_idx", "template"}, matches_template,
             "Whether template's pattern matches the consecutive gates beginning at start_idx.")
        .def("_create_replacement_gates", {"self", "start_idx", "template"}, create_replacement_gates,
             "New gates of the replacement types, all on the target list of the window's first gate.");
    nb::object optimizer = cls.finish();
    core_model.matches_template_fn =
        pyglue::find_item(((PyTypeObject*) optimizer.ptr())->tp_dict, "_matches_template"_n);

    pyglue::def(m, "match_and_replace_templates", {"circuit", {"templates", nb::none()}}, match_and_replace_templates,
                "TemplateOptimizer(circuit).apply_templates(), with templates (the list itself) in place of the\n"
                "standard ones when given.");
    pyglue::def(
        m, "apply_peephole_optimization", {"circuit"},
        [](nb::handle circuit) {
            model::require_circuit_kind(circuit, model::circuit_kind::core, "apply_peephole_optimization");
            return match_and_replace_templates(circuit, nb::none());
        },
        "The circuit rewritten with the nine standard templates.");
}

// ------------------------------------------------------- rotation merging

constexpr double zero_threshold = 1e-10;

using model::is_rotation_kind;

/// parameters.get("angle", 0) of a gate when it is a plain real number, else null.
nb::object plain_angle(const gate_view& v) {
    nb::object parameters = nb::handle(v.gate).attr("parameters"_n);
    nb::object angle = model::angle_of(parameters);
    if (!angle.is_valid()) return nb::int_(0);
    return pyglue::is_real_number(angle) ? angle : nb::object();
}

nb::object optimize_rotation_sequences(nb::handle circuit) {
    model::require_circuit_kind(circuit, model::circuit_kind::core, "optimize_rotation_sequences");
    model::pass_result add(core_model.circuit, circuit.attr("n_qubits"_n));
    const nb::object& result = add.circuit();
    pass_state p(circuit);
    size_t n = p.seq.size(), i = 0;
    while (i < n) {
        gate_view& head = p.loaded(p.seq[i]);
        nb::object total;
        if (is_rotation_kind(head.k) && !head.has_controls && model::target_count(head) > 0) total = plain_angle(head);
        if (!total.is_valid()) {  // no rotation, a controlled or target-less one, or a symbolic angle: passes through
            add.add_copy_of(head);
            ++i;
            continue;
        }
        nb::object qubit = model::first_target(head);
        size_t j = i + 1;
        for (; j < n; ++j) {
            gate_view& next = p.loaded(p.seq[j]);
            if (next.k != head.k || next.has_controls || !model::single_target_is(next, qubit)) break;
            nb::object angle = plain_angle(next);
            if (!angle.is_valid()) break;
            total = pyglue::add(total, angle);
        }
        nb::object magnitude = pyglue::absolute(total);
        if (pyglue::greater(magnitude, nb::float_(zero_threshold))) {
            nb::list targets;
            targets.append(qubit);
            nb::dict parameters;
            parameters["angle"_n] = total;
            add.add(head.type, targets, parameters);
        }
        i = j;
    }
    return result;
}

void define_rotation_merging(nb::module_& m) {
    pyglue::def(m, "optimize_rotation_sequences", {"circuit"}, optimize_rotation_sequences,
                "A new circuit in which every run of directly adjacent RX, RY or RZ gates of one axis on one\n"
                "qubit is one rotation by the summed angle, dropped when |sum| <= 1e-10; no reduction\n"
                "modulo 2*pi. A rotation whose angle is not a plain real number (a Parameter, say) neither\n"
                "heads nor joins a run and passes through unchanged, as does one without targets.");
}

}  // namespace

NB_MODULE(pattern_rewriter, m) {
    m.doc() = "Template-based peephole optimization and rotation merging for core-model circuits.";
    this_module.bind(m);
    pyglue::import_names(m, "korvane.core",
                         {{"UnifiedCircuit", core_model.circuit}, {"Gate", core_model.gate}, "GateType"});
    define_templates(m);
    define_optimizer(m);
    define_rotation_merging(m);
}
