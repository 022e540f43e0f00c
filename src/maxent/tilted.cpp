// The tilted distribution over the haplotypes and the gradient of the dual.
//
// The constraint matrix is implicit: column g holds r[g] in row 0, in the row
// of every locus whose allele in g is 1 and of every pair whose two alleles
// are 1, and 1.0 in the last row; every other entry is 0.0. Each present
// term is formed as bsj[j][g] * v, just as a stored matrix gives it. The
// absent terms are exactly zero; they are skipped only where that provably
// changes no bit (see each function), and taken densely otherwise.
#include <atomic>
#include <cmath>
#include <cstring>

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "parallel.h"

// The four-lane type is passed between inlined helpers only, so the note
// that its calling convention differs without AVX does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

// Four lanes of doubles and their bit patterns; loads and stores through
// memcpy need no alignment.
typedef double lanes4 __attribute__((vector_size(32)));
typedef long long bits4 __attribute__((vector_size(32)));

inline lanes4 load4(const double *v) {
  lanes4 x;
  std::memcpy(&x, v, sizeof x);
  return x;
}
inline void store4(double *v, lanes4 x) { std::memcpy(v, &x, sizeof x); }

inline double entry(long long g, long long required, double r) {
  return (g & required) == required ? r : 0.0;
}

int all_finite(const double *v, long long n) {
  for (long long i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return 0;
  return 1;
}

// Multipliers that are not all finite: every term, present or not, as a
// stored matrix would give it.
double dense_exponent(long long g, const double *lambda, double base, double rg,
                      const long long *required, int M) {
  double acc = base;
  for (int j = 0; j < M - 1; j++) acc = acc + entry(g, required[j], rg) * lambda[j];
  return acc + 1.0 * lambda[M - 1];
}

// Haplotypes go in tiles of up to 512, each summed in this thread's own
// storage, row after row; a row touches only the groups of four haplotypes
// that carry the alleles it requires above the lowest two, and within a
// group only the lanes that carry the rest.
//
// With finite multipliers an absent term 0.0 * lambda is +-0, and adding
// +-0 leaves every bit of an exponent that is never -0 (log(q0) - 1 is not,
// and a sum is -0 only when both terms are). So the absent terms are left
// out (or added as +0 in the unused lanes of a group), and each present
// term is r[g] * lambda[j], formed once, exactly as the matrix gives it.
const int tile_bits = 9;

struct lane_masks {
  bits4 mask[4];  // lanes of a group of four that carry the low two bits
  lane_masks() {
    for (int lo = 0; lo < 4; lo++)
      for (int i = 0; i < 4; i++) mask[lo][i] = (i & lo) == lo ? -1LL : 0LL;
  }
};
const lane_masks masks;

POOLEDHAP_WIDE_VECTORS
void tile_exponents(double *e, const double *lambda, const double *base, const double *r,
                    const long long *required, int M, long long g0, long long size) {
  double acc[1 << tile_bits];
  for (long long i = 0; i < size; i++) acc[i] = base[g0 + i];
  const double *rt = r + g0;
  long long in_tile = size - 1;
  for (int j = 0; j < M - 1; j++) {
    long long req = required[j], outside = req & ~in_tile;
    if ((g0 & outside) != outside) continue;
    long long lo = req & in_tile;
    double lj = lambda[j];
    if (size < 4) {
      for (long long i = 0; i < size; i++)
        if ((i & lo) == lo) acc[i] = acc[i] + rt[i] * lj;
      continue;
    }
    lanes4 l4 = {lj, lj, lj, lj};
    bits4 lane = masks.mask[lo & 3];
    long long high = lo & ~3LL, free = in_tile & ~3LL & ~high;
    long long sub = 0;
    do {
      long long s = high | sub;
      lanes4 term = (lanes4)((bits4)(load4(rt + s) * l4) & lane);
      store4(acc + s, load4(acc + s) + term);
      sub = (sub - free) & free;
    } while (sub != 0);
  }
  double last_row = 1.0 * lambda[M - 1];
  for (long long i = 0; i < size; i++) e[g0 + i] = acc[i] + last_row;
}

}  // namespace

void tilted_exponents(double *e, const double *lambda, const double *base, const double *r,
                      const long long *required, int L) {
  int H = power_of_two(L), M = constraint_count(L);
  if (!all_finite(lambda, M)) {
    parallel_for(H, 4096, [&](long long begin, long long end) {
      for (long long g = begin; g < end; g++)
        e[g] = dense_exponent(g, lambda, base[g], r[g], required, M);
    });
    return;
  }
  long long tile = H < (1 << tile_bits) ? H : (1 << tile_bits);
  // A tile costs about M * tile / 4 vector additions: pieces of some tens
  // of microseconds need a few of them.
  long long tiles = H / tile, min_tiles = 65536 / (static_cast<long long>(M) * tile) + 1;
  parallel_for(tiles, min_tiles, [&](long long first, long long last) {
    for (long long t = first; t < last; t++)
      tile_exponents(e, lambda, base, r, required, M, t * tile, tile);
  });
}

int normalized_exp_with(const double *x, int count, double hi, double *out, double *scratch) {
  // exp takes some nanoseconds: pieces of 4096 are some tens of microseconds.
  parallel_for(count, 4096, [&](long long begin, long long end) {
    for (long long i = begin; i < end; i++) {
      double y = x[i] - hi;
      if (!(y >= exponent_floor)) y = exponent_floor;
      scratch[i] = std::exp(y);
    }
  });
  double S = 0.0;
  for (int i = 0; i < count; i++) S = S + scratch[i];
  double r = 1.0 / S;
  double T = 0.0;
  for (int i = 0; i < count; i++) {
    out[i] = scratch[i] * r;
    T = T + out[i];
  }
  std::atomic<int> finite{1};
  parallel_for(count, 32768, [&](long long begin, long long end) {
    int all = 1;
    for (long long i = begin; i < end; i++) {
      out[i] = out[i] / T;
      if (!std::isfinite(out[i])) all = 0;
    }
    if (!all) finite.store(0, std::memory_order_relaxed);
  });
  return finite.load(std::memory_order_relaxed);
}


namespace {

// Rows first..last-1, up to sixteen at a time in four vectors of sums, each
// lane one row's running sum over the haplotypes in ascending order; the
// last row, whose entries are 1.0, runs beside them. A present term is
// r[g] * p[g], an absent one 0.0 * p[g] = +0 (p is finite and not negative),
// which a lane gets as the bits of r[g] * p[g] masked away: every term,
// present or absent, is the matrix's own, added in its order.
template <int vectors>
POOLEDHAP_WIDE_VECTORS void gradient_group(double *F, const double *p, const double *r,
                                           const long long *required, const double *ks, int M,
                                           int H, long long first, long long last) {
  const int width = 4 * vectors;
  // Rows past the group's end (and the last row) require a bit no
  // haplotype has, so their lanes only ever add +0 and are not stored.
  long long req[width];
  double start[width];
  bool with_last = false;
  for (int k = 0; k < width; k++) {
    long long j = first + k;
    bool real = j < last && j != M - 1;
    req[k] = real ? required[j] : (1LL << 62);
    start[k] = real ? -ks[j] : 0.0;
    if (j < last && j == M - 1) with_last = true;
  }
  lanes4 sum[vectors];
  bits4 need[vectors];
  for (int v = 0; v < vectors; v++) {
    sum[v] = load4(start + 4 * v);
    for (int i = 0; i < 4; i++) need[v][i] = req[4 * v + i];
  }
  double last_sum = with_last ? -ks[M - 1] : 0.0;
  for (long long g = 0; g < H; g++) {
    double w = r[g] * p[g];
    lanes4 w4 = {w, w, w, w};
    bits4 g4 = {g, g, g, g};
    for (int v = 0; v < vectors; v++) {
      bits4 present = (g4 & need[v]) == need[v];
      sum[v] = sum[v] + (lanes4)((bits4)w4 & present);
    }
    last_sum = last_sum + 1.0 * p[g];
  }
  double out[width];
  for (int v = 0; v < vectors; v++) store4(out + 4 * v, sum[v]);
  for (int k = 0; k < width && first + k < last; k++)
    F[first + k] = first + k == M - 1 ? last_sum : out[k];
}

void finite_gradient_rows(double *F, const double *p, const double *r, const long long *required,
                          const double *ks, int M, int H, long long first, long long last) {
  for (long long j = first; j < last; j += 16) {
    long long rows = last - j;
    if (rows > 12)
      gradient_group<4>(F, p, r, required, ks, M, H, j, j + 16 < last ? j + 16 : last);
    else if (rows > 8)
      gradient_group<3>(F, p, r, required, ks, M, H, j, last);
    else if (rows > 4)
      gradient_group<2>(F, p, r, required, ks, M, H, j, last);
    else
      gradient_group<1>(F, p, r, required, ks, M, H, j, last);
  }
}

void dense_gradient_rows(double *F, const double *p, const double *r, const long long *required,
                         const double *ks, int M, int H, long long first, long long last) {
  for (long long j = first; j < last; j++) {
    double acc = -ks[j];
    if (j == M - 1)
      for (int g = 0; g < H; g++) acc = acc + 1.0 * p[g];
    else
      for (int g = 0; g < H; g++) acc = acc + entry(g, required[j], r[g]) * p[g];
    F[j] = acc;
  }
}

}  // namespace

void dual_gradient(double *F, const double *p, int p_finite, const double *r,
                   const long long *required, const double *ks, int L) {
  int H = power_of_two(L), M = constraint_count(L);
  // Pieces of whole groups of sixteen rows, each at least 2^16 terms.
  long long rows_per_task = 16 * (65536 / (16LL * H) + 1);
  parallel_for(M, rows_per_task, [&](long long first, long long last) {
    if (p_finite)
      finite_gradient_rows(F, p, r, required, ks, M, H, first, last);
    else
      dense_gradient_rows(F, p, r, required, ks, M, H, first, last);
  });
}
