// native/simd.hpp: compiling hot loops for several instruction sets.
//
// Kernels are plain loops. On x86-64 Linux with GCC, a function marked NATIVE_SIMD_CLONES is compiled for the
// baseline (SSE2), x86-64-v3 (AVX2, FMA) and x86-64-v4 (AVX-512), and the loader picks the widest the processor
// runs. Functions inlined into it are compiled with it. Elsewhere the mark is empty. Where a loop needs a
// fixed shape (shuffles, partial sums held in registers), vec4 is four doubles as one GCC vector value, which each
// clone lowers to its own instructions (two SSE2 halves on the baseline); no target intrinsics are used.
// Helpers taking vec4 must be inlined: their calling convention differs between clones (-Wno-psabi).
#pragma once

#include "native/export.hpp"

#include <cstdint>

namespace native NATIVE_EXPORT {

typedef double vec4 __attribute__((vector_size(32), aligned(8)));

[[gnu::always_inline]] inline vec4 load4(const double* p) { return *reinterpret_cast<const vec4*>(p); }
[[gnu::always_inline]] inline void store4(double* p, vec4 v) { *reinterpret_cast<vec4*>(p) = v; }

}  // namespace native

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define NATIVE_SIMD_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
// For a function that cannot be cloned (one taking the address of a label): compiled for x86-64-v3 only, and
// called where the processor has AVX2 and FMA.
#define NATIVE_TARGET_V3 __attribute__((target("arch=x86-64-v3")))
// The same for x86-64-v4 (AVX-512), called where the processor has it.
#define NATIVE_TARGET_V4 __attribute__((target("arch=x86-64-v4")))
#else
#define NATIVE_SIMD_CLONES
#endif
