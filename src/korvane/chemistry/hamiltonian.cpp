// korvane.chemistry.hamiltonian: molecular Hamiltonians, their reduced Jordan-Wigner mapping, molecule presets,
// and the complete Jordan-Wigner transformation beside the reduced one.
//
// Invariants:
// - A MolecularHamiltonian holds its integral arrays by reference and reads single entries by index at each
//   conversion; `n_orbitals` is taken once, at construction.
// - Entries are kept as the arrays return them (NumPy scalars) and combined with Python arithmetic.
// - `to_qubit_operator` calls the instance's own `to_fermion_operator`, and the conversions look
//   `jordan_wigner_transform`, `fermion_to_qubit_operator` and `MolecularHamiltonian` up in this module at
//   call time, so overrides and patches take effect.
// - The mapping keeps constant, number and hopping terms only (see `jordan_wigner_transform`);
//   `jordan_wigner_transform_full` multiplies out every term with its parity strings, in complex doubles.
#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/arrays.hpp"
#include "korvane/chemistry/terms.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace pyglue::literals;
using korvane::chemistry::entries;
using korvane::chemistry::significant;

namespace {

// Handle to this Python module, bound first thing in NB_MODULE. The conversions and presets look
// names up through it when they are called, so a function can use a class or function that is
// registered after it.
pyglue::module_ref this_module;
// Empty until module initialisation: the two operator classes are filled by import_names, the
// three numbers by define_mapping. The numbers are kept as Python objects so that the loops below
// reuse them instead of creating new ones per term.
pyglue::kept<> fermion_operator, qubit_operator, half, int_zero, int_one;

using arithmetic = nb::object (*)(nb::handle, nb::handle);

/// terms[key] = (terms[key] or 0) <op> value.
void update(nb::dict terms, nb::handle key, arithmetic op, nb::handle value) {
    // A missing key counts as integer 0, so the first subtraction under a key stores the negated
    // value: with value 0.3 a new Z key gets -0.3.
    nb::object old = pyglue::find_item(terms, key);
    terms[key] = op(old.is_valid() ? nb::handle(old) : nb::handle(int_zero), value);
}

// ------------------------------------------------------------------ the mapping

nb::object jordan_wigner_transform(nb::handle fermion_op, std::optional<nb::int_>) {
    // The new operator's own terms dict is filled in place through `out`; there is no step that
    // hands the finished terms back.
    nb::object result = qubit_operator();
    nb::dict out = nb::borrow<nb::dict>(result.attr("terms"_n));
    for (auto& [key, c] : entries(fermion_op.attr("terms"_n))) {
        // The number of ladder operators in the term decides its treatment: none is the constant,
        // two may be a number or hopping term.
        const size_t length = nb::len(key);
        if (length == 0) {
            // Plain assignment is enough because no other branch writes the empty key. Number
            // terms put their identity part under ((i, 'I'),), so it is not merged with this
            // constant.
            out[key] = c;
            continue;
        }
        if (length != 2) continue;  // one-factor, three-factor and two-body terms map to nothing
        auto [first, second] = pyglue::unpack_pair(key);
        auto [i, a] = pyglue::unpack_pair(first);
        auto [j, b] = pyglue::unpack_pair(second);
        // Only creation followed by annihilation passes. A pair written a_i a+_j is skipped, not
        // reordered with the anticommutation rule. The comparison is Python equality, so NumPy
        // integers match as well.
        if (!a.equal(int_one.handle()) || !b.equal(int_zero.handle())) continue;
        // Reuses the index object found in the fermionic key, so the qubit label keeps the type it
        // had there.
        auto factor = [](nb::handle qubit, const pyglue::name& letter) {
            return nb::make_tuple(qubit, letter.handle());
        };
        // A number term. For example, c = 0.6 on mode 2 adds 0.3 under ((2, 'I'),) and -0.3 under
        // ((2, 'Z'),).
        if (i.equal(j)) {
            nb::object part = pyglue::true_divide(c, nb::int_(2));
            update(out, nb::make_tuple(factor(i, "I"_n)), pyglue::add, part);
            update(out, nb::make_tuple(factor(i, "Z"_n)), pyglue::subtract, part);
        } else {
            // A hopping term keeps the order of i and j in its keys, so a+_0 a_1 and a+_1 a_0 fill
            // separate entries that are not summed. With c = -0.1 each of the two keys receives
            // -0.025.
            nb::object part = pyglue::true_divide(c, nb::int_(4));
            update(out, nb::make_tuple(factor(i, "X"_n), factor(j, "X"_n)), pyglue::add, part);
            update(out, nb::make_tuple(factor(i, "Y"_n), factor(j, "Y"_n)), pyglue::add, part);
        }
    }
    return result;
}

/// "jordan_wigner", or ValueError naming the method.
void check_method(const nb::str& method) {
    if (!method.equal("jordan_wigner"_n.handle()))
        pyglue::raise(PyExc_ValueError, "Unknown transformation method: " + pyglue::str(method));
}

nb::object fermion_to_qubit_operator(nb::handle fermion_op, nb::str method) {
    // Checked before the transform is looked up, so an unknown method raises without mapping a
    // single term.
    check_method(method);
    // Only the operator is passed on, so a replacement for this function in the module must be
    // callable with one argument.
    return this_module.attr("jordan_wigner_transform"_n)(fermion_op);
}

// ------------------------------------------------------------------ MolecularHamiltonian

void hamiltonian_init(nb::handle self, nb::handle one_body, nb::handle two_body, double nuclear_repulsion) {
    self.attr("one_body"_n) = one_body;
    self.attr("two_body"_n) = two_body;
    self.attr("nuclear_repulsion"_n) = nb::float_(nuclear_repulsion);
    // The first axis of one_body alone sets the size, and two_body's shape is not consulted. The
    // same object serves as orbital and qubit count, since each orbital becomes one qubit.
    nb::object n = one_body.attr("shape"_n)[0];
    self.attr("n_orbitals"_n) = n;
    self.attr("n_qubits"_n) = n;
}

nb::object to_fermion_operator(nb::handle self) {
    nb::object result = fermion_operator();
    nb::dict out = nb::borrow<nb::dict>(result.attr("terms"_n));
    nb::object e_nuc = self.attr("nuclear_repulsion"_n);
    // The constant goes in first under the empty key, so the dict lists constant, one-body and
    // two-body terms in that order.
    if (significant(e_nuc)) out[nb::tuple()] = e_nuc;

    // Read from the instance at each call, so a value assigned to n_orbitals after construction
    // changes the range of the loops below.
    const int64_t n = pyglue::to_int(self.attr("n_orbitals"_n), "n_orbitals");
    // The index objects and the (mode, action) pairs are made once per mode and shared by the
    // keys. The innermost loop runs n^4 times, 1296 for six orbitals, so building them there would
    // repeat the same work.
    std::vector<nb::object> modes;
    for (int64_t i = 0; i < n; ++i) modes.push_back(nb::int_(i));
    std::vector<nb::object> creators, annihilators;
    for (const nb::object& m : modes) {
        creators.push_back(nb::make_tuple(m, int_one.handle()));
        annihilators.push_back(nb::make_tuple(m, int_zero.handle()));
    }

    nb::object h = self.attr("one_body"_n), g = self.attr("two_body"_n);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
            // One tuple index, as in h[i, j], rather than two chained lookups. Each (i, j) gives a
            // different key, so assignment never overwrites an earlier term.
            nb::object v = h[nb::make_tuple(modes[i], modes[j])];
            if (significant(v)) out[nb::make_tuple(creators[i], annihilators[j])] = v;
        }
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j)
            for (int64_t k = 0; k < n; ++k)
                for (int64_t l = 0; l < n; ++l) {
                    nb::object v = g[nb::make_tuple(modes[i], modes[j], modes[k], modes[l])];
                    // The threshold is applied to the integral before it is halved, so an entry of
                    // 1.5e-12 is kept and stored as 0.75e-12.
                    if (!significant(v)) continue;
                    // The annihilators stand as l then k, the reverse of the array's index order;
                    // swapping them would flip the sign whenever k and l differ. For example,
                    // g[0,1,1,0] = 0.6645 is stored as 0.33225 under ((0,1), (1,1), (0,0), (1,0)).
                    // Entries with i == j or k == l are written too, although their operator
                    // product is zero; the complete mapping cancels them.
                    out[nb::make_tuple(creators[i], creators[j], annihilators[l], annihilators[k])] =
                        pyglue::multiply(half, v);
                }
    return result;
}

nb::object to_qubit_operator(nb::handle self, nb::str method) {
    nb::object fermion_op = self.attr("to_fermion_operator"_n)();
    return this_module.attr("fermion_to_qubit_operator"_n)(fermion_op, method);
}

// ------------------------------------------------------------------ presets

/// An n x n float64 array of zeros and an n x n x n x n one, filled by the caller.
struct integrals {
    // Declared before h and g because members are initialised in declaration order and both sizes
    // are computed from n.
    size_t n;
    std::vector<double> h, g;
    explicit integrals(size_t orbitals) : n(orbitals), h(n * n, 0.0), g(n * n * n * n, 0.0) {}
    double& one(size_t i, size_t j) { return h[i * n + j]; }
    // Row-major offset with the last index fastest, which is the order reshape assumes in build.
    // For n = 2, two(0, 1, 1, 0) is element 6.
    double& two(size_t i, size_t j, size_t k, size_t l) { return g[((i * n + j) * n + k) * n + l]; }
};

// Consumes its argument: both vectors are passed on as rvalues, so the caller must not read x
// afterwards.
nb::object build(integrals&& x, double nuclear_repulsion) {
    const size_t n = x.n;
    nb::object h = pyglue::numpy_array(std::move(x.h)).attr("reshape"_n)(n, n);
    nb::object g = pyglue::numpy_array(std::move(x.g)).attr("reshape"_n)(n, n, n, n);
    return this_module.attr("MolecularHamiltonian"_n)(h, g, nb::float_(nuclear_repulsion));
}

/// g[i, i, i, i] = same / r, and g[i, j, j, i] = g[j, i, i, j] = pair / r for every i < j.
void exchange(integrals& x, double same, double pair, double r) {
    // Starting j at i + 1 visits each pair once and writes both mirrored entries. For four
    // orbitals this sets 4 diagonal and 12 pair entries; the rest of g stays zero.
    for (size_t i = 0; i < x.n; ++i) {
        x.two(i, i, i, i) = same / r;
        for (size_t j = i + 1; j < x.n; ++j) x.two(i, j, j, i) = x.two(j, i, i, j) = pair / r;
    }
}

nb::object create_h2(double bond_length) {
    // The length relative to the default, so r = 1 leaves the constants unscaled. One-body entries
    // grow with r while two-body entries and the repulsion shrink: at 1.48, r = 2 gives -2.5 on
    // the diagonal, 0.33785 for g[0,0,0,0] and 0.35755 for the constant.
    const double r = bond_length / 0.74;
    integrals x(2);
    x.one(0, 0) = x.one(1, 1) = -1.25 * r;
    x.two(0, 0, 0, 0) = x.two(1, 1, 1, 1) = 0.6757 / r;
    x.two(0, 1, 1, 0) = x.two(1, 0, 0, 1) = 0.6645 / r;
    return build(std::move(x), 0.7151 / r);
}

nb::object create_lih(double bond_length) {
    const double r = bond_length / 1.54;
    integrals x(4);
    // The blocks cover orbitals 0-1 and 2-3, with no one-body entry joining them.
    for (size_t block : {0, 2}) {
        x.one(block, block) = -2.5 * r;
        x.one(block + 1, block + 1) = -2.3 * r;
        // The coupling is written on both sides to keep h symmetric, and unlike the diagonal it is
        // not scaled by r.
        x.one(block, block + 1) = x.one(block + 1, block) = -0.1;
    }
    // Runs over all four orbitals, so pairs from different blocks also get two-body entries.
    exchange(x, 0.8, 0.5, r);
    return build(std::move(x), 0.9 / r);
}

nb::object create_beh2(double bond_length) {
    const double r = bond_length / 1.33;
    integrals x(6);
    // With no off-diagonal entries, the one-body part yields number terms only and no hopping.
    const std::array<double, 6> diagonal = {-3.0, -2.8, -2.8, -3.0, -2.8, -2.8};
    for (size_t i = 0; i < 6; ++i) x.one(i, i) = diagonal[i] * r;
    exchange(x, 1.0, 0.6, r);
    return build(std::move(x), 1.5 / r);
}

// ------------------------------------------------------------------ the complete mapping

/// A Pauli string as one letter per qubit (0 = I, 1 = X, 2 = Y, 3 = Z) and its coefficient.
struct pauli_word {
    // Holds raw values 0 to 3, not printable characters. It may be shorter than the number of
    // modes; qubits past its end are the identity.
    std::string letters;
    std::complex<double> c;

    /// *this = *this * P_q, P one of I, X, Y, Z by its letter.
    void times(size_t q, char b) {
        if (b == 0) return;
        // Grows the string with identities up to q. This has to come before the reference below is
        // taken, because resizing may move the characters.
        if (letters.size() <= q) letters.resize(q + 1, 0);
        char& a = letters[q];
        if (a == 0) {
            a = b;
        } else if (a == b) {
            // A Pauli matrix squared is the identity, so the letter clears and the coefficient is
            // unchanged.
            a = 0;
        } else {
            // XY = iZ, YZ = iX, ZX = iY; the reversed products take -i.
            c *= (a % 3) + 1 == b ? std::complex<double>(0, 1) : std::complex<double>(0, -1);
            // XOR of two different letters gives the third: 1 ^ 2 = 3, 2 ^ 3 = 1, 1 ^ 3 = 2. The
            // phase line must run first, since it needs the old letter: for Z times X, 3 % 3 + 1 =
            // 1 equals b, giving +i and the letter Y.
            a = char(a ^ b);
        }
    }
};

/// The Pauli words of the product of one term's ladder operators, in written order:
/// a+_j = Z_0 ... Z_{j-1} (X_j - iY_j) / 2 and a_j = Z_0 ... Z_{j-1} (X_j + iY_j) / 2.
std::vector<pauli_word> ladder_product(nb::handle key, std::complex<double> coefficient) {
    // Starts from the identity carrying the coefficient, which is also the result for an empty
    // key. Each ladder operator doubles the list, so a two-body term yields 16 words before
    // merging.
    std::vector<pauli_word> words{{std::string(), coefficient}}, next;
    for (nb::handle factor : key) {
        auto [mode_object, action_object] = pyglue::unpack_pair(factor);
        const int64_t mode = pyglue::to_int(mode_object, "mode"), action = pyglue::to_int(action_object, "action");
        // Must precede the loop over lower qubits, where a negative mode cast to size_t would
        // become a huge bound.
        if (mode < 0) pyglue::raise(PyExc_ValueError, "a mode is 0 or more, not " + std::to_string(mode));
        if (action != 0 && action != 1)
            pyglue::raise(PyExc_ValueError,
                          "an action is 1 (creation) or 0 (annihilation), not " + std::to_string(action));
        // The Y half carries -i/2 for creation and +i/2 for annihilation; the X half is 1/2 for
        // both.
        const std::complex<double> y_part(0, action == 1 ? -0.5 : 0.5);
        next.clear();
        for (pauli_word& w : words) {
            // The Z string is multiplied in before the word is split, so both halves carry it. For
            // mode 0 the loop does nothing.
            for (size_t q = 0; q < size_t(mode); ++q) w.times(q, 3);
            // Copied before X is applied, because w itself turns into the X half. For a+_0 a_0 the
            // four resulting words are I/4, -Z/4, -Z/4 and I/4, which sum to (I - Z) / 2.
            pauli_word with_y = w;
            w.times(size_t(mode), 1);
            w.c *= 0.5;
            with_y.times(size_t(mode), 2);
            with_y.c *= y_part;
            next.push_back(std::move(w));
            next.push_back(std::move(with_y));
        }
        words.swap(next);
    }
    return words;
}

nb::object jordan_wigner_transform_full(nb::handle fermion_op) {
    nb::object terms = pyglue::find_attr(fermion_op, "terms"_n);
    if (!terms.is_valid()) pyglue::raise_arg_type("fermion_op", "FermionOperator", fermion_op);
    // The vector fixes the order of the output, while the map only finds a string's position in
    // it.
    std::vector<std::pair<std::string, std::complex<double>>> sums;  // in order of first appearance
    std::unordered_map<std::string, size_t> index;
    for (auto& [key, c] : entries(terms)) {
        const Py_complex value = PyComplex_AsCComplex(c.ptr());
        // PyComplex_AsCComplex reports failure with a real part of -1.0, which is also a valid
        // coefficient, so the error state has to be checked before giving up.
        if (value.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // Words are taken by reference so that trailing identities can be trimmed. Without the
        // trim, Z and Z followed by an identity would be different map keys and would not be
        // summed.
        for (pauli_word& w : ladder_product(key, {value.real, value.imag})) {
            while (!w.letters.empty() && w.letters.back() == 0) w.letters.pop_back();
            // sums.size() is the position a new string is about to take. The map copies the
            // letters, so they can still be moved into sums below.
            auto [at, fresh] = index.try_emplace(w.letters, sums.size());
            if (fresh)
                sums.emplace_back(std::move(w.letters), w.c);
            else
                sums[at->second].second += w.c;
        }
    }
    nb::object result = qubit_operator();
    nb::dict out = nb::borrow<nb::dict>(result.attr("terms"_n));
    // Indexed by letter value. The null entry for the identity is not reached because zero letters
    // are skipped.
    const pyglue::name* letter_names[] = {nullptr, &"X"_n, &"Y"_n, &"Z"_n};
    for (const auto& [letters, c] : sums) {
        // Applied after all terms are summed, so strings that cancel between terms disappear. The
        // negated comparison also skips a NaN coefficient.
        if (!(std::abs(c) > 1e-12)) continue;
        nb::list factors;
        for (size_t q = 0; q < letters.size(); ++q)
            if (letters[q] != 0)
                factors.append(nb::make_tuple(nb::int_(q), letter_names[size_t(letters[q])]->handle()));
        // If no factor was appended, the tuple is empty and the entry is the constant.
        out[nb::tuple(factors)] = nb::steal(PyComplex_FromDoubles(c.real(), c.imag()));
    }
    return result;
}

void define_full_mapping(nb::module_& m) {
    pyglue::def(m, "jordan_wigner_transform_full", {"fermion_op"}, jordan_wigner_transform_full,
                "The complete Jordan-Wigner transformation of a fermionic operator, read through its `terms`: "
                "a+_j = Z_0 ... Z_{j-1} (X_j - iY_j) / 2 and a_j = Z_0 ... Z_{j-1} (X_j + iY_j) / 2, every "
                "term's product of any number of ladder operators multiplied out in written order, with complex "
                "coefficients. Equal Pauli strings are merged: a key lists its non-identity factors in ascending "
                "qubit order, the identity is the empty key, and strings whose coefficient is at most 1e-12 in "
                "magnitude are left out. Its matrix (to_matrix) is the operator's in the Fock space of the modes, "
                "mode q the qubit q, occupied as |1>.\n\n"
                "An object without `terms` is refused (TypeError).\n\n"
                "A molecule's complete qubit Hamiltonian is jordan_wigner_transform_full(h.to_fermion_operator()). "
                "jordan_wigner_transform and MolecularHamiltonian.to_qubit_operator give the reduced mapping.");
}

// ------------------------------------------------------------------ definitions

constexpr const char* reduced_mapping_note =
    "The mapping is a reduced Jordan-Wigner mapping: the constant, number terms a+_i a_i -> (I_i - Z_i) / 2 and "
    "hopping terms a+_i a_j -> (X_i X_j + Y_i Y_j) / 4 only. It writes no Z parity strings between non-adjacent "
    "modes, no X-Y cross terms of complex hopping, and nothing for two-body terms, so the qubit operator of a "
    "molecule is its one-body part and its spectrum is not the molecule's. jordan_wigner_transform_full is the "
    "complete transformation.";

void define_mapping(nb::module_& m) {
    // These constants must exist before the first conversion runs: update reads int_zero, and
    // to_fermion_operator reads all three.
    half = nb::float_(0.5);
    int_zero = nb::int_(0);
    int_one = nb::int_(1);
    // Static, so the pointer from c_str() stays valid after this function returns.
    static const std::string jw_doc =
        std::string(
            "The qubit operator of a fermionic operator, read through its `terms` only. An empty key maps to "
            "itself; a+_i a_i adds c/2 to ((i, 'I'),) and -c/2 to ((i, 'Z'),); a+_i a_j (i != j) adds c/4 "
            "to ((i, 'X'), (j, 'X')) and to ((i, 'Y'), (j, 'Y')); every other term contributes nothing. "
            "`n_qubits` (None or a number) has no effect.\n\n") +
        reduced_mapping_note;
    pyglue::def(m, "jordan_wigner_transform", {"fermion_op", {"n_qubits", nb::none()}}, jordan_wigner_transform,
                jw_doc.c_str());
    pyglue::def(m, "fermion_to_qubit_operator", {"fermion_op", {"method", nb::str("jordan_wigner")}},
                fermion_to_qubit_operator,
                "The qubit operator of a fermionic operator by `method`; \"jordan_wigner\" (the reduced mapping of "
                "jordan_wigner_transform) is the only one.");
}

void define_hamiltonian(nb::module_& m) {
    static const std::string to_qubit_doc =
        std::string(
            "fermion_to_qubit_operator(self.to_fermion_operator(), method). The method must be a str; an "
            "unknown one raises ValueError after the fermionic operator is built.\n\n") +
        reduced_mapping_note;
    // The presets find the class under this name in the module, so the string must match the
    // lookup in build.
    pyglue::class_builder cls(m, "MolecularHamiltonian");
    cls.doc(
           "A molecular Hamiltonian in second quantisation, H = sum_ij h[i, j] a+_i a_j + 1/2 sum_ijkl g[i, j, k, l] "
           "a+_i a+_j a_l a_k + E_nuc.\n\nThe integral arrays are held by reference, neither copied nor "
           "validated; `n_orbitals` and `n_qubits` (one qubit per orbital) are read from one_body.shape[0] once.")
        .def("__init__", {"self", "one_body_integrals", "two_body_integrals", {"nuclear_repulsion", nb::float_(0.0)}},
             hamiltonian_init)
        .def("to_fermion_operator", {"self"}, to_fermion_operator,
             "A new FermionOperator: the constant, then h[i, j] under ((i, 1), (j, 0)), then 0.5 * g[i, j, k, l] "
             "under ((i, 1), (j, 1), (l, 0), (k, 0)), each kept when its magnitude exceeds 1e-12.")
        .def("to_qubit_operator", {"self", {"method", nb::str("jordan_wigner")}}, to_qubit_operator,
             to_qubit_doc.c_str());
    cls.finish();
}

void define_presets(nb::module_& m) {
    const char* toy =
        " The coefficients are fixed toy values, not a molecule's computed integrals; with the reduced "
        "mapping the qubit operator keeps no two-body term, while "
        "jordan_wigner_transform_full(h.to_fermion_operator()) is the complete qubit Hamiltonian. A "
        "bond length of 0 gives infinite entries, a negative one flips the scaled signs; neither is "
        "refused.";
    static const std::string h2 = std::string(
                                      "H2 (2 orbitals) at a bond length in angstrom, scaled by r = bond_length "
                                      "/ 0.74: h = diag(-1.25 r), g[0,0,0,0] = g[1,1,1,1] = 0.6757 / r, "
                                      "g[0,1,1,0] = g[1,0,0,1] = 0.6645 / r, E_nuc = 0.7151 / r.") +
                                  toy;
    static const std::string lih = std::string(
                                       "LiH (4 orbitals), r = bond_length / 1.54: two blocks "
                                       "[[-2.5 r, -0.1], [-0.1, -2.3 r]], g[i,i,i,i] = 0.8 / r, "
                                       "g[i,j,j,i] = g[j,i,i,j] = 0.5 / r for i < j, E_nuc = 0.9 / r.") +
                                   toy;
    static const std::string beh2 = std::string(
                                        "BeH2 (6 orbitals), r = bond_length / 1.33: h = diag(-3.0, -2.8, "
                                        "-2.8, -3.0, -2.8, -2.8) r, g[i,i,i,i] = 1.0 / r, g[i,j,j,i] = "
                                        "g[j,i,i,j] = 0.6 / r for i < j, E_nuc = 1.5 / r.") +
                                    toy;
    // Each default equals the reference length in its preset, so a call without arguments has r =
    // 1.
    pyglue::def(m, "create_h2_hamiltonian", {{"bond_length", nb::float_(0.74)}}, create_h2, h2.c_str());
    pyglue::def(m, "create_lih_hamiltonian", {{"bond_length", nb::float_(1.54)}}, create_lih, lih.c_str());
    pyglue::def(m, "create_beh2_hamiltonian", {{"bond_length", nb::float_(1.33)}}, create_beh2, beh2.c_str());
}

}  // namespace

NB_MODULE(hamiltonian, m) {
    m.doc() = "Molecular Hamiltonians and Jordan-Wigner transformation.";
    this_module.bind(m);
    // The returned module is not used here; the call loads NumPy together with this module.
    pyglue::import("numpy");
    pyglue::import_names(m, "korvane.chemistry.operators",
                         {{"FermionOperator", fermion_operator}, {"QubitOperator", qubit_operator}});
    // Besides registering functions, this sets the shared number constants. The three calls after
    // it only register, and none of them reads those constants while doing so.
    define_mapping(m);
    define_hamiltonian(m);
    define_presets(m);
    define_full_mapping(m);
}
