/*
 * Copies a Python term mapping into a vector of owned pairs, and tests coefficients against a
 * fixed cutoff.
 */
#include "korvane/chemistry/terms.hpp"

#include "pyglue/pyglue.hpp"
#include "pyglue/numbers.hpp"

using namespace pyglue::literals;

namespace korvane::chemistry {

bool significant(nb::handle coefficient) {
    static PyObject* const threshold = PyFloat_FromDouble(1e-12);  // kept for the life of the process
    // A complex 3e-13+4e-13j has magnitude 5e-13, so it fails.
    return pyglue::greater(pyglue::absolute(coefficient), threshold);
}

std::vector<std::pair<nb::object, nb::object>> entries(nb::handle terms) {
    std::vector<std::pair<nb::object, nb::object>> out;
    // Exact dicts only: a subclass may override items(), so it takes the path below.
    if (PyDict_CheckExact(terms.ptr())) {
        out.reserve((size_t) PyDict_GET_SIZE(terms.ptr()));
        for (auto [key, value] : nb::borrow<nb::dict>(terms)) out.emplace_back(nb::borrow(key), nb::borrow(value));
        return out;
    }
    for (nb::handle item : terms.attr("items"_n)()) out.push_back(pyglue::unpack_pair(item));
    return out;
}

}  // namespace korvane::chemistry
