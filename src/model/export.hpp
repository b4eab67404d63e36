// model/export.hpp: the circuit and backend bridge is the interface of one shared library.
//
// The modules that read or write circuits link libkorvane_model.so, so the declarations of model's headers
// are exported from it; as for pyglue (pyglue/export.hpp), the namespace attribute keeps the functions that
// take nanobind types visible.
#pragma once

#if defined(__GNUC__)
#define MODEL_EXPORT __attribute__((visibility("default")))
#else
#define MODEL_EXPORT
#endif
