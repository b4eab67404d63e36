// korvane.chemistry.operators: fermionic and qubit operators as dictionaries from term keys to coefficients.
//
// Invariants:
// - An operator is a dataclass with one field, `terms`, held by reference. Arithmetic never changes an
//   operand: sums, scaled copies and products are new operators with new dictionaries (keys are shared).
// - Coefficients are whatever Python numbers the dictionaries hold: they are added and multiplied with
//   Python's number protocol (an int stays an int) and compared as abs(c) > 1e-12. Only `to_matrix`
//   converts them to complex doubles.
// - `to_matrix` reads every term before the matrix is filled; the fill runs without the GIL.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/arrays.hpp"
#include "native/gates.hpp"
#include "native/parallel.hpp"
// simd.hpp's vector helpers are inlined only, so their calling convention never matters here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#include "native/simd.hpp"
#pragma GCC diagnostic pop
#include "korvane/chemistry/terms.hpp"
#include "imports.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
namespace imports = korvane::chemistry::imports;
using korvane::chemistry::entries;
using korvane::chemistry::significant;

namespace {

pyglue::record_type fermion_operator, qubit_operator;
pyglue::kept<> imaginary_unit, minus_imaginary_unit;

/// The entries of `terms` with abs(c) > 1e-12, in order, as a new dictionary.
nb::dict significant_terms(nb::handle terms) {
    nb::dict kept;
    for (auto& [key, value] : entries(terms))
        if (significant(value)) kept[key] = value;
    return kept;
}

/// terms[key] += value, or terms[key] = value for a new key (the entry keeps its place).
void accumulate(nb::dict terms, nb::handle key, nb::handle value) {
    nb::object old = pyglue::find_item(terms, key);
    terms[key] = old.is_valid() ? pyglue::add(old, value) : nb::borrow(value);
}

/// terms[key] -= value, or terms[key] = -value for a new key.
void deduct(nb::dict terms, nb::handle key, nb::handle value) {
    nb::object old = pyglue::find_item(terms, key);
    terms[key] = old.is_valid() ? pyglue::subtract(old, value) : pyglue::negative(value);
}

// ------------------------------------------------------------------ sums and scaled copies

nb::object add(const pyglue::record_type& result, nb::handle self, nb::handle other) {
    nb::dict sum;
    for (auto& [key, value] : entries(self.attr("terms"_n))) sum[key] = value;
    for (auto& [key, value] : entries(other.attr("terms"_n))) accumulate(sum, key, value);
    return result.make({significant_terms(sum)});
}

bool is_scalar(nb::handle value) {
    PyObject* v = value.ptr();
    return PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v);
}

nb::object scale(const pyglue::record_type& result, nb::handle self, nb::handle factor) {
    if (!is_scalar(factor)) pyglue::raise(PyExc_NotImplementedError, "Operator multiplication not implemented");
    nb::dict scaled;
    for (auto& [key, value] : entries(self.attr("terms"_n))) scaled[key] = pyglue::multiply(value, factor);
    return result.make({scaled});
}

// ------------------------------------------------------------------ Pauli strings

enum class pauli : uint8_t { i, x, y, z };

/// The letter of a label, or KeyError(label) as a lookup in the label table raises it.
pauli pauli_of(nb::handle label) {
    if (PyUnicode_CheckExact(label.ptr())) {
        if (label.equal("X"_n.handle())) return pauli::x;
        if (label.equal("Y"_n.handle())) return pauli::y;
        if (label.equal("Z"_n.handle())) return pauli::z;
        if (label.equal("I"_n.handle())) return pauli::i;
    } else {
        nb::hash(label);  // an unhashable label raises its TypeError, as the lookup would
    }
    pyglue::raise(PyExc_KeyError, label);
}

/// A Pauli string as bit masks over the matrix index (qubit q at bit n - 1 - q): X or Y in `x`, Z or Y in
/// `z`, and the count of Y for the phase i^#Y of Y = iXZ.
struct pauli_string {
    uint64_t x = 0, z = 0;
    unsigned y_count = 0;
};

/// The string a key denotes on n qubits, read as a label list: each pair (qubit, label) sets position
/// `qubit` (a negative index counts from the end), a later pair for a qubit replaces an earlier one.
pauli_string read_key(nb::handle key, int64_t n) {
    pauli_string s;
    auto read = [&](nb::handle qubit, nb::handle label) {
        pauli p = pauli_of(label);
        if (!PyIndex_Check(qubit.ptr()))
            pyglue::raise(PyExc_TypeError, "list indices must be integers or slices, not " + pyglue::type_name(qubit));
        Py_ssize_t q = pyglue::index_ssize(qubit, PyExc_IndexError);
        if (q < 0) q += (Py_ssize_t) n;
        if (q < 0 || q >= (Py_ssize_t) n) pyglue::raise(PyExc_IndexError, "list assignment index out of range");
        const uint64_t bit = uint64_t(1) << (n - 1 - q);
        s.x = (s.x & ~bit) | (p == pauli::x || p == pauli::y ? bit : 0);
        s.z = (s.z & ~bit) | (p == pauli::z || p == pauli::y ? bit : 0);
    };
    auto read_pair = [&](nb::handle pair) {
        // Tuples of two, the usual pairs, are read in place; anything else is unpacked as Python would.
        if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
            return read(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
        auto [qubit, label] = pyglue::unpack_pair(pair);
        read(qubit, label);
    };
    if (PyTuple_CheckExact(key.ptr()))
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(key.ptr()); ++k) read_pair(PyTuple_GET_ITEM(key.ptr(), k));
    else
        for (nb::handle pair : key) read_pair(pair);
    s.y_count = unsigned(std::popcount(s.x & s.z));
    return s;
}

/// A term of a matrix fill: c·i^#Y·(-1)^popcount(col & z) at (col ^ x, col).
struct matrix_term {
    uint64_t x, z;
    double re, im;  // c·i^#Y
};

/// Rows [begin, end) of the matrix from terms grouped by X mask (group_end: one past each group's last term).
/// Only the terms of one X mask meet in an entry, so each entry is summed from its group in term order in
/// registers and stored once: the sum is the term-by-term sum. The sign is a multiplication by +-1.
NATIVE_SIMD_CLONES void fill_matrix(native::cplx* matrix, size_t dim, size_t begin, size_t end,
                                    const matrix_term* terms, const size_t* group_end, size_t groups) {
    static constexpr double sign[2] = {1.0, -1.0};
    for (size_t row = begin; row < end; ++row) {
        native::cplx* out = matrix + row * dim;
        size_t k = 0;
        for (size_t g = 0; g < groups; ++g) {
            const uint64_t col = row ^ terms[k].x;
            double re = 0.0, im = 0.0;
            for (; k < group_end[g]; ++k) {
                const double s = sign[std::popcount(col & terms[k].z) & 1];
                re += terms[k].re * s, im += terms[k].im * s;
            }
            out[col] = {re, im};
        }
    }
}

nb::object to_matrix(nb::handle self, int64_t n) {
    // 2**n is not an integer below 0: the size NumPy would be given is a float.
    if (n < 0) pyglue::raise(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    // NumPy allocates (zeroed pages on demand) and refuses sizes it cannot hold, before any term is read;
    // from 32 qubits the entry count passes 2^64, so the dimension goes to NumPy as a Python int.
    if (n >= 32) {
        nb::object dim = nb::int_(1) << nb::int_(n);
        imports::np_zeros(nb::make_tuple(dim, dim), nb::arg("dtype") = "complex128");
    }
    const size_t dim = size_t(1) << n;
    native::cplx* matrix = nullptr;
    nb::object array = pyglue::new_complex_array({dim, dim}, matrix);

    nb::object dict = self.attr("terms"_n);
    std::vector<matrix_term> terms;
    if (PyDict_Check(dict.ptr())) terms.reserve(size_t(PyDict_Size(dict.ptr())));
    for (auto& [key, coefficient] : entries(dict)) {
        const pauli_string s = read_key(key, n);
        Py_complex c = PyComplex_AsCComplex(coefficient.ptr());
        if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
        static constexpr std::array<native::cplx, 4> phase = {native::cplx(1, 0), native::cplx(0, 1),
                                                              native::cplx(-1, 0), native::cplx(0, -1)};
        const native::cplx v = native::cplx(c.real, c.imag) * phase[s.y_count % 4];
        terms.push_back({s.x, s.z, v.real(), v.imag()});
    }

    {
        nb::gil_scoped_release unlocked;
        std::stable_sort(terms.begin(), terms.end(),
                         [](const matrix_term& a, const matrix_term& b) { return a.x < b.x; });
        std::vector<size_t> group_end;
        for (size_t k = 1; k <= terms.size(); ++k)
            if (k == terms.size() || terms[k].x != terms[k - 1].x) group_end.push_back(k);
        // Rows are independent: shared out over the engine's workers (one thread for small matrices).
        native::engine().run(dim, dim * std::max<size_t>(1, terms.size()), [&](native::chunk c) {
            fill_matrix(matrix, dim, c.begin, c.end, terms.data(), group_end.data(), group_end.size());
        });
    }
    return array;
}

// ------------------------------------------------------------------ products

/// A Pauli string as its effective letters by qubit (the last pair for a qubit wins, "I" left out).
std::map<int64_t, pauli> reduced(nb::handle key) {
    std::map<int64_t, pauli> letters;
    for (nb::handle pair : key) {
        auto [qubit, label] = pyglue::unpack_pair(pair);
        pauli p = pauli_of(label);
        int64_t q = pyglue::to_index(qubit.ptr());
        if (p == pauli::i)
            letters.erase(q);
        else
            letters[q] = p;
    }
    return letters;
}

nb::handle label_of(pauli p) {
    switch (p) {
        case pauli::x:
            return "X"_n;
        case pauli::y:
            return "Y"_n;
        case pauli::z:
            return "Z"_n;
        default:
            return "I"_n;
    }
}

/// The product of two Pauli keys: the key (qubits ascending, identities left out, () for none) and the
/// power k of the phase i^k. XY = iZ, YZ = iX, ZX = iY; the reversed orders give -i.
std::pair<nb::object, unsigned> pauli_product(const std::map<int64_t, pauli>& a, const std::map<int64_t, pauli>& b) {
    std::map<int64_t, pauli> letters = a;
    unsigned power = 0;
    for (auto [q, p] : b) {
        auto found = letters.find(q);
        if (found == letters.end()) {
            letters.emplace(q, p);
            continue;
        }
        const pauli left = found->second;
        if (left == p) {
            letters.erase(found);
            continue;
        }
        // The third letter, and whether (left, p) is in cyclic order X -> Y -> Z -> X.
        const auto l = (int) left, r = (int) p;
        found->second = pauli(6 - l - r);
        power += (r - l + 3) % 3 == 1 ? 1 : 3;
    }
    nb::list pairs;
    for (auto [q, p] : letters) pairs.append(nb::make_tuple(q, label_of(p)));
    return {nb::tuple(pairs), power % 4};
}

nb::object with_phase(nb::object value, unsigned power) {
    switch (power) {
        case 1:
            return pyglue::multiply(value, imaginary_unit);
        case 2:
            return pyglue::negative(value);
        case 3:
            return pyglue::multiply(value, minus_imaginary_unit);
        default:
            return value;
    }
}

/// The terms of a·b, merged in first-insertion order, into `out` through `combine`.
template <class Combine>
void product_into(nb::dict out, nb::handle a, nb::handle b, bool qubit, Combine combine) {
    auto left = entries(a.attr("terms"_n)), right = entries(b.attr("terms"_n));
    if (qubit) {
        std::vector<std::map<int64_t, pauli>> right_keys;
        for (auto& entry : right) right_keys.push_back(reduced(entry.first));
        for (auto& [key_a, c_a] : left) {
            const auto letters = reduced(key_a);
            for (size_t j = 0; j < right.size(); ++j) {
                auto [key, power] = pauli_product(letters, right_keys[j]);
                combine(out, key, with_phase(pyglue::multiply(c_a, right[j].second), power));
            }
        }
    } else {
        for (auto& [key_a, c_a] : left)
            for (auto& [key_b, c_b] : right)
                combine(out, pyglue::checked(PySequence_Concat(key_a.ptr(), key_b.ptr())), pyglue::multiply(c_a, c_b));
    }
}

/// The class both operands share (QubitOperator: true), or TypeError naming `what`.
bool common_class(const char* what, nb::handle a, nb::handle b) {
    auto is = [](nb::handle v, const pyglue::record_type& t) { return nb::isinstance(v, t.cls()); };
    if (is(a, qubit_operator) && is(b, qubit_operator)) return true;
    if (is(a, fermion_operator) && is(b, fermion_operator)) return false;
    pyglue::raise(PyExc_TypeError, std::string(what) + " needs two FermionOperators or two QubitOperators, got " +
                                       pyglue::type_name(a) + " and " + pyglue::type_name(b));
}

nb::object bracket(const char* what, nb::handle a, nb::handle b, bool anti) {
    const bool qubit = common_class(what, a, b);
    nb::dict merged;
    product_into(merged, a, b, qubit, accumulate);
    if (anti)
        product_into(merged, b, a, qubit, accumulate);
    else
        product_into(merged, b, a, qubit, deduct);
    return (qubit ? qubit_operator : fermion_operator).make({significant_terms(merged)});
}

nb::object commutator(nb::handle a, nb::handle b) { return bracket("commutator", a, b, false); }
nb::object anticommutator(nb::handle a, nb::handle b) { return bracket("anticommutator", a, b, true); }

// ------------------------------------------------------------------ normal ordering

struct ladder {
    nb::object mode_object;
    int64_t mode;
    bool create;
};

std::vector<ladder> read_word(nb::handle key) {
    std::vector<ladder> word;
    for (nb::handle factor : key) {
        auto [mode, action] = pyglue::unpack_pair(factor);
        const int64_t a = pyglue::to_index(action.ptr());
        if (a != 0 && a != 1)
            pyglue::raise(PyExc_ValueError, "A fermionic factor's action is 1 (creation) or 0 (annihilation), got " +
                                                pyglue::repr(action));
        word.push_back({mode, pyglue::to_index(mode.ptr()), a == 1});
    }
    return word;
}

nb::object key_of(const std::vector<ladder>& word) {
    nb::list factors;
    for (const ladder& f : word) factors.append(nb::make_tuple(f.mode_object, f.create ? 1 : 0));
    return nb::tuple(factors);
}

/// True when `left` belongs after `right`: an annihilator before a creator, or two of a kind in ascending
/// mode order.
bool out_of_order(const ladder& left, const ladder& right) {
    if (left.create != right.create) return right.create;
    return left.mode < right.mode;
}

/// Adds c·word in normal order to `out`: creators first, then annihilators, each group by descending
/// mode. a_p a†_q = δ_pq − a†_q a_p; like operators anticommute; a repeated mode among like ones is zero.
void normal_order_into(nb::dict out, std::vector<ladder> word, nb::object c) {
    // Insertion sort by adjacent swaps, each swap flipping the sign.
    for (size_t i = 1; i < word.size(); ++i) {
        for (size_t j = i; j > 0; --j) {
            ladder &left = word[j - 1], &right = word[j];
            if (left.create == right.create && left.mode == right.mode) return;  // a†a† = aa = 0
            if (!out_of_order(left, right)) break;
            if (!left.create && right.create && left.mode == right.mode) {
                std::vector<ladder> contracted;
                for (size_t k = 0; k < word.size(); ++k)
                    if (k != j - 1 && k != j) contracted.push_back(word[k]);
                normal_order_into(out, std::move(contracted), c);
            }
            std::swap(left, right);
            c = pyglue::negative(c);
        }
    }
    accumulate(out, key_of(word), c);
}

nb::object normal_ordered(nb::handle op) {
    if (!nb::isinstance(op, fermion_operator.cls()))
        pyglue::raise(PyExc_TypeError, "normal_ordered needs a FermionOperator, got " + pyglue::type_name(op));
    nb::dict ordered;
    for (auto& [key, c] : entries(op.attr("terms"_n))) normal_order_into(ordered, read_word(key), c);
    return fermion_operator.make({significant_terms(ordered)});
}

// ------------------------------------------------------------------ definitions

pyglue::record_type define_operator(nb::module_& m, const char* name, const char* doc, const char* annotation,
                                    pyglue::record_type& self_type, bool qubit) {
    nb::object dict_type = nb::borrow((PyObject*) &PyDict_Type);
    pyglue::record_builder b(m, name);
    b.doc(doc).fields({pyglue::field::factory("terms", annotation, dict_type)});
    b.def(
        "__add__", {"self", "other"},
        [&self_type](nb::handle self, nb::handle other) { return add(self_type, self, other); },
        "A new operator: this one's terms, then the other's, equal keys added; entries with abs(c) <= 1e-12 "
        "dropped. Only other.terms is read, so the result is of this class whatever the other's is.");
    b.def(
        "__mul__", {"self", "other"},
        [&self_type](nb::handle self, nb::handle other) { return scale(self_type, self, other); },
        "A new operator with every coefficient times a number (int, bool, float or complex, subclasses "
        "included: numpy.float64 and numpy.complex128 pass, numpy.int64 does not). Anything else raises "
        "NotImplementedError.");
    b.def(
        "__rmul__", {"self", "other"},
        [&self_type](nb::handle self, nb::handle other) { return scale(self_type, self, other); },
        "The same as self * other.");
    if (qubit)
        b.def("to_matrix", {"self", "n_qubits"}, to_matrix,
              "The dense 2**n x 2**n complex128 matrix of the operator. Qubit 0 is the leftmost Kronecker factor "
              "(the most significant bit of the index); a later pair for a qubit replaces an earlier one, and a "
              "negative qubit index counts from the last qubit.");
    return b.finish();
}

void define_operators(nb::module_& m) {
    imaginary_unit = pyglue::checked(PyComplex_FromDoubles(0.0, 1.0));
    minus_imaginary_unit = pyglue::checked(PyComplex_FromDoubles(0.0, -1.0));
    fermion_operator = define_operator(
        m, "FermionOperator",
        "A weighted sum of products of fermionic ladder operators.\n\n"
        "`terms` maps a key, a tuple of (mode, action) pairs in written order (action 1 creates, 0 annihilates), "
        "to its coefficient; () is the constant. Keys are compared as exact sequences and never reordered.",
        "Dict[Tuple[Tuple[int, int], ...], complex]", fermion_operator, false);
    qubit_operator = define_operator(
        m, "QubitOperator",
        "A weighted sum of Pauli strings.\n\n"
        "`terms` maps a key, a tuple of (qubit, label) pairs with labels \"X\", \"Y\", \"Z\" or \"I\", to its "
        "coefficient; () is the identity. Keys are not canonicalised: (), ((0, \"I\"),) and ((1, \"I\"),) are "
        "three entries.",
        "Dict[Tuple[Tuple[int, str], ...], complex]", qubit_operator, true);
}

void define_brackets(nb::module_& m) {
    pyglue::def(m, "commutator", {"op1", "op2"}, commutator,
                "[A, B] = AB - BA of two operators of one class, as a new operator of that class. Equal keys "
                "merge in first-insertion order and entries with abs(c) <= 1e-12 are dropped; Pauli products "
                "list their qubits in ascending order without identities. Mixed classes raise TypeError.");
    pyglue::def(m, "anticommutator", {"op1", "op2"}, anticommutator,
                "{A, B} = AB + BA of two operators of one class, merged and thresholded as commutator.");
    pyglue::def(m, "normal_ordered", {"op"}, normal_ordered,
                "A new FermionOperator equal to op with every term in normal order: creators first, then "
                "annihilators, each group by descending mode, with the anticommutation signs and the "
                "contraction terms; a term repeating a mode among its creators or annihilators vanishes.");
}

}  // namespace

NB_MODULE(operators, m) {
    m.doc() = "Fermion and qubit operators.";
    pyglue::import("numpy");
    define_operators(m);
    define_brackets(m);
}
