// pyglue/export.hpp: pyglue's functions are the interface of one shared runtime library.
//
// Every module links libkorvane_pyglue.so, so pyglue's declarations are exported from it. nanobind
// declares its own namespace hidden, which would otherwise hide every pyglue function that takes a
// nanobind type; the namespace attribute below keeps them visible.
#pragma once

#if defined(__GNUC__)
#define PYGLUE_EXPORT __attribute__((visibility("default")))
#else
#define PYGLUE_EXPORT
#endif
