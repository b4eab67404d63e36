// korvane/chemistry/terms.hpp: term dictionaries shared by the chemistry modules.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace nb = nanobind;

namespace korvane::chemistry {

/// abs(coefficient) > 1e-12, as Python compares them (NaN is not significant).
bool significant(nb::handle coefficient);

/// The (key, coefficient) entries of a term dictionary in its order; terms.items() for anything but a dict.
std::vector<std::pair<nb::object, nb::object>> entries(nb::handle terms);

}  // namespace korvane::chemistry
