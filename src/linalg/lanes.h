// Vector lanes of doubles for the kernels that run across independent items.
// Private to the library's sources: each lane rounds exactly as the scalar
// operation does, so a kernel written in lanes gives the same bits.
#ifndef POOLEDHAP_LANES_H
#define POOLEDHAP_LANES_H

// The lane types are passed between inlined helpers only, so the note that
// their calling convention differs without AVX does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Four lanes of doubles and their bit patterns.
typedef double lanes4 __attribute__((vector_size(32)));
typedef long long bits4 __attribute__((vector_size(32)));

// Four doubles anywhere in an array of doubles, as one vector. (Macros:
// some compilers refuse a vector passed to or returned from a helper in a
// function built for two processors.)
typedef double unaligned4 __attribute__((vector_size(32), aligned(8), may_alias));
#define load4(v) (*reinterpret_cast<const unaligned4 *>(v))
#define store4(v, x) (*reinterpret_cast<unaligned4 *>(v) = (x))

#endif
