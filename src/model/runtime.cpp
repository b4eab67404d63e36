// model/runtime.cpp: attaches the shared model library to nanobind's state when it is loaded
// (pyglue/runtime.hpp).
#include "pyglue/runtime.hpp"

namespace {

const bool attached = pyglue::attach_to_nanobind("korvane._model_runtime");

}  // namespace
