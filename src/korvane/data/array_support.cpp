// korvane/data/array_support: see array_support.hpp.
#include "pyglue/numbers.hpp"
#include "korvane/data/array_support.hpp"

namespace korvane::data {

nb::object eq(nb::handle a, nb::handle b) { return pyglue::rich_compare(a, b, Py_EQ); }

// The items are appended in the order given, and the new list holds its own reference to each one.
nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle item : items) out.append(item);
    return out;
}

}  // namespace korvane::data
