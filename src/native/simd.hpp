// native/simd.hpp: compiling hot loops for several instruction sets.
//
// Kernels are plain scalar loops. On x86-64 Linux with GCC, a function marked NATIVE_SIMD_CLONES is compiled
// for the baseline (SSE2), x86-64-v3 (AVX2, FMA) and x86-64-v4 (AVX-512), and the loader picks the widest the
// processor runs. Functions inlined into it are compiled with it. Elsewhere the mark is empty.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define NATIVE_SIMD_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define NATIVE_SIMD_CLONES
#endif
