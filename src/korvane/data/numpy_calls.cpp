// korvane/data/numpy_calls: see numpy_calls.hpp.
#include "pyglue/numbers.hpp"
#include "korvane/data/numpy_calls.hpp"

namespace korvane::data {

using namespace pyglue::literals;

// Small NumPy-facing helpers for the data modules: one reads an array's rank as an integer, the
// other builds Python argument lists.
int64_t ndim_of(nb::handle data) { return pyglue::scalar<int64_t>(data.attr("ndim"_n), "ndim"); }

nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle item : items) out.append(item);
    return out;
}

}  // namespace korvane::data
