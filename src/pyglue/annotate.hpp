// pyglue/annotate.hpp: annotations on pyglue function objects.
#pragma once

#include "pyglue/export.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

namespace nb = nanobind;

namespace pyglue PYGLUE_EXPORT {

/// Adds `annotations` (parameter name -> annotation, "return" for the result) to fn.__annotations__ and
/// rebuilds fn.__signature__ with them, so typing.get_type_hints and inspect.signature both see them.
void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, nb::handle>> annotations);

}  // namespace pyglue
