// native/export.hpp: the engine's declarations are the interface of one shared library.
//
// libkorvane_native.so holds the one copy of the engine in a process (its worker pool and settings); the
// headers declare their namespace NATIVE_EXPORT so exactly what they declare is visible to pyglue and the
// modules, while everything else stays hidden.
#pragma once

#if defined(__GNUC__)
#define NATIVE_EXPORT __attribute__((visibility("default")))
#else
#define NATIVE_EXPORT
#endif
