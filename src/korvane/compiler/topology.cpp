// korvane.compiler.topology: device topologies for the circuit compiler.
//
// A DeviceTopology is one of three regular kinds, held implicitly by its kind and sizes: "all_to_all"
// (every pair connected), "linear" (i connected to i - 1 and i + 1) and "grid" (row-major r * cols + c, four
// neighbours, the last row possibly partly filled). Neighbours, connectivity and shortest paths are
// arithmetic: nothing grows with the square of the qubit count, and get_neighbors builds one list per call.
//
// Invariants:
// - Answers are deterministic: neighbours ascending; a grid path changes columns first, then rows, except
//   from a partly filled last row to another row, where it changes rows first (always a shortest path).
// - Every qubit given is checked against the device (ValueError naming it).
// - The state is the public attributes kind, n_qubits, rows, cols and name, read at every call.
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace nb = nanobind;
using namespace pyglue::literals;

namespace {

// ------------------------------------------------------------ module state

pyglue::module_ref this_module;  // DeviceTopology is looked up here at call time

enum class kind_t : uint8_t { all_to_all, linear, grid };

/// What the arithmetic needs of a topology, read from its attributes.
struct device {
    // cols matters to grids only. Other kinds keep the default of 1, and connected, get_neighbors
    // and shortest_path ignore it for them.
    kind_t kind = kind_t::all_to_all;
    int64_t n = 0, cols = 1;

    // Takes a snapshot of the attributes for one call, so a change to the Python object takes
    // effect at the next query. A kind that matches none of the three names raises before any size
    // is read.
    static device of(nb::handle self) {
        device d;
        nb::object kind = self.attr("kind"_n);
        if (kind.equal("linear"_n.handle()))
            d.kind = kind_t::linear;
        else if (kind.equal("grid"_n.handle()))
            d.kind = kind_t::grid;
        else if (kind.equal("all_to_all"_n.handle()))
            d.kind = kind_t::all_to_all;
        else
            pyglue::raise(PyExc_ValueError, "Unknown topology type: " + pyglue::str(kind));
        d.n = pyglue::to_int(self.attr("n_qubits"_n), "n_qubits");
        // cols is read for a grid only, because a linear or all_to_all topology normally holds
        // None there.
        if (d.kind == kind_t::grid) d.cols = pyglue::to_int(self.attr("cols"_n), "cols");
        return d;
    }

    // The arithmetic in the other methods assumes indices in range, so each query runs this on its
    // qubits first. With n = 0 no qubit passes.
    void check(int64_t q) const {
        if (q < 0 || q >= n)
            pyglue::raise(PyExc_ValueError, "Qubit " + std::to_string(q) + " is not on the device (qubits 0 to " +
                                                std::to_string(n - 1) + ")");
    }

    // Expects both qubits to have passed check: the result comes from their distance alone,
    // without looking at n.
    bool connected(int64_t a, int64_t b) const {
        if (a == b) return false;
        switch (kind) {
            case kind_t::all_to_all:
                return true;
            case kind_t::linear:
                return a - b == 1 || b - a == 1;
            case kind_t::grid: {
                int64_t d = a > b ? a - b : b - a;
                // A distance of cols means the same column in adjacent rows. A distance of 1 also
                // needs equal row numbers: with cols = 4, qubits 3 and 4 are consecutive but end
                // row 0 and start row 1, so they are not connected.
                return d == cols || (d == 1 && a / cols == b / cols);
            }
        }
        return false;
    }
};

nb::list ints(std::initializer_list<int64_t> values) {
    nb::list out;
    for (int64_t v : values) out.append(nb::int_(v));
    return out;
}

// --------------------------------------------------------------- topology

void topology_init(nb::handle self, nb::str kind, int64_t n_qubits, std::optional<int64_t> rows,
                   std::optional<int64_t> cols, nb::handle name) {
    self.attr("kind"_n) = kind;
    self.attr("n_qubits"_n) = nb::int_(n_qubits);
    // rows is stored for callers only. The path code derives the last row from n_qubits and cols,
    // so changing rows alone alters no answer.
    self.attr("rows"_n) = rows ? nb::object(nb::int_(*rows)) : nb::none();
    self.attr("cols"_n) = cols ? nb::object(nb::int_(*cols)) : nb::none();
    // Called for its checks, with the result dropped. It reads the attributes back from self, so
    // kind, n_qubits and cols must be assigned before this line.
    device::of(self);  // the kind must be known
    // Without a name the default joins kind and size, as in "linear_5".
    self.attr("name"_n) =
        name.is_none() ? nb::object(nb::str((std::string(pyglue::str(kind)) + "_" + std::to_string(n_qubits)).c_str()))
                       : nb::borrow(name);
}

// Builds the list in ascending order directly, without sorting, so the order of the appends below
// is part of the result.
nb::list get_neighbors(nb::handle self, int64_t q) {
    device d = device::of(self);
    d.check(q);
    nb::list out;
    switch (d.kind) {
        case kind_t::all_to_all:
            for (int64_t i = 0; i < d.n; ++i)
                if (i != q) out.append(nb::int_(i));
            break;
        case kind_t::linear:
            if (q > 0) out.append(nb::int_(q - 1));
            if (q + 1 < d.n) out.append(nb::int_(q + 1));
            break;
        case kind_t::grid:
            // The order up, left, right, down is ascending. With cols = 4 and n = 10, qubit 5
            // gives 1, 4, 6, 9. With cols = 1 the left and right tests both fail, so q - 1 and q +
            // 1 are added once, as up and down.
            if (q - d.cols >= 0) out.append(nb::int_(q - d.cols));
            if (q % d.cols > 0) out.append(nb::int_(q - 1));
            // The column test stops a step from wrapping into the next row, and the test against n
            // stops it at the end of a partly filled last row: with cols = 4 and n = 10, qubit 9
            // is in column 1 but has no right neighbour.
            if (q % d.cols < d.cols - 1 && q + 1 < d.n) out.append(nb::int_(q + 1));
            if (q + d.cols < d.n) out.append(nb::int_(q + d.cols));
            break;
    }
    return out;
}

bool is_connected(nb::handle self, int64_t a, int64_t b) {
    device d = device::of(self);
    // Both checks must come before connected, which for all_to_all would accept any two different
    // numbers.
    d.check(a), d.check(b);
    return d.connected(a, b);
}

// The path starts with a, and each later step appends the qubit it reaches, so both ends are
// included and the length is the number of hops plus one.
nb::list shortest_path(nb::handle self, int64_t a, int64_t b) {
    device d = device::of(self);
    d.check(a), d.check(b);
    // Without this early return, all_to_all would list the same qubit twice.
    if (a == b) return ints({a});
    nb::list out;
    out.append(nb::int_(a));
    // Moves at towards to and records every qubit entered, but not the starting one. The distance
    // must be a multiple of stride, or the loop would step over the target and not stop. at is a
    // reference, so a second leg continues where the first ended.
    auto step_to = [&](int64_t& at, int64_t to, int64_t stride) {
        while (at != to) {
            at += at < to ? stride : -stride;
            out.append(nb::int_(at));
        }
    };
    switch (d.kind) {
        case kind_t::all_to_all:
            out.append(nb::int_(b));
            break;
        case kind_t::linear:
            step_to(a, b, 1);
            break;
        case kind_t::grid: {
            // Rows count from 0, so n = 10 with c = 4 gives last_row = 9 / 4 = 2, a row that holds
            // only qubits 8 and 9.
            int64_t c = d.cols, last_row = (d.n - 1) / c, ra = a / c, rb = b / c, cb = b % c;
            bool partial = d.n % c != 0;
            int64_t at = a;
            // With n = 10 and c = 4, going from 9 to 3 climbs first: 9, 5, 1, then 2, 3. Changing
            // columns first would head for index 11, which does not exist.
            if (partial && ra == last_row && rb != last_row) {
                step_to(at, rb * c + a % c, c);  // rows first: the target column may not exist in the last row
                step_to(at, b, 1);
            } else {
                // The target column exists in row ra here: the row is full, or b lies in the same
                // row. With n = 10 and c = 4, going from 3 to 9 gives 3, 2, 1, then 5, 9.
                step_to(at, ra * c + cb, 1);
                step_to(at, b, c);
            }
            break;
        }
    }
    return out;
}

void define_topology(nb::module_& m) {
    pyglue::class_builder cls(m, "DeviceTopology");
    cls.doc(
           "The connectivity of a device's physical qubits 0 to n_qubits - 1.\n\n"
           "kind is \"all_to_all\", \"linear\" or \"grid\" (row-major index r * cols + c, four neighbours; a\n"
           "grid's last row may be partly filled). Neighbours come in ascending order; is_connected is\n"
           "symmetric and false for a qubit with itself; shortest_path runs from a to b inclusive and is\n"
           "deterministic: on a grid it changes columns first, then rows, except from a partly filled last\n"
           "row to another row, where it changes rows first. Qubits outside the device raise ValueError.")
        .def("__init__", {"self", "kind", "n_qubits", {"rows", nb::none()}, {"cols", nb::none()}, {"name", nb::none()}},
             topology_init)
        .def("get_neighbors", {"self", "qubit"}, get_neighbors, "The qubits connected to qubit, ascending.")
        .def("is_connected", {"self", "qubit1", "qubit2"}, is_connected,
             "Whether a two-qubit gate may act on the two qubits directly.")
        .def("shortest_path", {"self", "qubit1", "qubit2"}, shortest_path,
             "A shortest list of connected qubits from qubit1 to qubit2, both included.")
        .def(
            "__repr__", {"self"},
            [](nb::handle self) {
                return nb::str(("DeviceTopology(" + pyglue::repr(self.attr("name"_n)) +
                                ", n_qubits=" + pyglue::repr(self.attr("n_qubits"_n)) + ")")
                                   .c_str());
            },
            "The topology's name and size.");
    cls.finish();
}

// ---------------------------------------------------------------- factory

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

/// The smallest c with c * c >= n.
int64_t ceil_sqrt(int64_t n) {
    // The floating-point root is only a first guess, since converting a large n to double can
    // round it. The integer loops below correct it in either direction: n = 10 starts at 3 and
    // moves up to 4, while n = 9 stays at 3.
    int64_t c = (int64_t) std::sqrt((double) n);
    while (c > 0 && (c - 1) * (c - 1) >= n) --c;
    while (c * c < n) ++c;
    return c;
}

// Zero passes here. Whether an empty size is acceptable depends on the kind, so create_topology
// decides that.
int64_t size_arg(nb::handle value, const char* name) {
    int64_t v = pyglue::to_int(value, name);
    if (v < 0) pyglue::raise(PyExc_ValueError, std::string(name) + " must not be negative, got " + std::to_string(v));
    return v;
}

// Settles all sizes first and then calls the Python class, so the object is built through
// topology_init like one made directly.
nb::object create_topology(nb::handle topology_type, nb::handle n_qubits, nb::handle rows, nb::handle cols) {
    nb::str kind = pyglue::expect_str(topology_type, "topology_type");
    nb::object cls = this_module.attr("DeviceTopology"_n);
    std::optional<int64_t> n;
    if (!n_qubits.is_none()) n = size_arg(n_qubits, "n_qubits");
    // These kinds ignore rows and cols entirely, without validating them. An n_qubits of 0 is
    // accepted.
    if (kind.equal("all_to_all"_n.handle()) || kind.equal("linear"_n.handle())) {
        if (!n) pyglue::raise(PyExc_ValueError, "A " + pyglue::str(kind) + " topology needs n_qubits");
        return cls(kind, nb::int_(*n));
    }
    if (!kind.equal("grid"_n.handle())) pyglue::raise(PyExc_ValueError, "Unknown topology type: " + pyglue::str(kind));
    std::optional<int64_t> r, c;
    if (!rows.is_none()) r = size_arg(rows, "rows");
    if (!cols.is_none()) c = size_arg(cols, "cols");
    // Must come before the divisions below, which use rows or cols as the divisor.
    if ((r && *r == 0) || (c && *c == 0)) pyglue::raise(PyExc_ValueError, "A grid needs rows and cols of at least 1");
    if (r && c) {
        if (n && *n != *r * *c)
            pyglue::raise(PyExc_ValueError, "A grid of " + std::to_string(*r) + "x" + std::to_string(*c) + " has " +
                                                std::to_string(*r * *c) + " qubits, not " + std::to_string(*n));
        n = *r * *c;
    } else {
        if (!n) pyglue::raise(PyExc_ValueError, "A grid topology needs n_qubits, or both rows and cols");
        // A zero here would make ceil_sqrt return 0 columns, and the division that follows would
        // then be by zero.
        if (*n == 0) pyglue::raise(PyExc_ValueError, "A grid needs at least one qubit");
        if (c) {
            r = ceil_div(*n, *c);
        } else if (r) {
            // Rounding the columns up can leave whole rows unused. For 5 qubits in 4 rows, cols
            // becomes 2, but 5 qubits at 2 per row take only 3 rows, so the requested shape is
            // refused.
            c = ceil_div(*n, *r);
            if (ceil_div(*n, *c) != *r)
                pyglue::raise(PyExc_ValueError,
                              std::to_string(*n) + " qubits do not fill " + std::to_string(*r) + " rows");
        } else {
            // Picks the near-square shape: n = 10 gives 4 columns and 3 rows, with 2 qubits in the
            // last row.
            c = ceil_sqrt(*n);
            r = ceil_div(*n, *c);
        }
    }
    std::string name = "grid_" + std::to_string(*r) + "x" + std::to_string(*c);
    // The qubit count is added only when the last row is partly filled, so 10 qubits in 3 rows of
    // 4 are named "grid_3x4_10" and a full grid is "grid_3x4".
    if (*n != *r * *c) name += "_" + std::to_string(*n);
    nb::dict kw;
    kw["rows"] = nb::int_(*r);
    kw["cols"] = nb::int_(*c);
    kw["name"] = nb::str(name.c_str());
    return cls(kind, nb::int_(*n), **kw);
}

void define_factory(nb::module_& m) {
    pyglue::def(m, "create_topology",
                {"topology_type", {"n_qubits", nb::none()}, {"rows", nb::none()}, {"cols", nb::none()}},
                create_topology,
                "A DeviceTopology of kind \"all_to_all\", \"linear\" or \"grid\".\n\n"
                "A grid takes rows and cols (rows * cols qubits; a disagreeing n_qubits is ValueError), or\n"
                "n_qubits alone (cols = ceil(sqrt(n)), rows = ceil(n / cols), the last row partly filled), or\n"
                "n_qubits with one of them. Unknown kinds raise ValueError \"Unknown topology type: <type>\".");
}

}  // namespace

NB_MODULE(topology, m) {
    m.doc() = "Device topologies: which physical qubits a two-qubit gate may act on directly.";
    // create_topology finds the class through this reference, so it must be bound before the
    // factory can be called.
    this_module.bind(m);
    define_topology(m);
    define_factory(m);
}
