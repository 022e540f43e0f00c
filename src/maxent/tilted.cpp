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

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "parallel.h"

namespace {

// Haplotypes are taken in blocks of eight that share every bit but the
// lowest three: a row is then absent from a whole block, or present in the
// fixed set of lanes that carry its low bits.
const int block = 8;

struct lane_tables {
  double factor[block][block];  // 1.0 in the lanes that carry the low bits
  lane_tables() {
    for (int lo = 0; lo < block; lo++)
      for (int i = 0; i < block; i++) factor[lo][i] = (i & lo) == lo ? 1.0 : 0.0;
  }
};
const lane_tables tables;

inline bool block_present(long long g0, long long required) {
  long long hi = required & ~static_cast<long long>(block - 1);
  return (g0 & hi) == hi;
}

inline double entry(long long g, long long required, double r) {
  return (g & required) == required ? r : 0.0;
}

int all_finite(const double *v, long long n) {
  for (long long i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return 0;
  return 1;
}

// Fewer than eight haplotypes, or multipliers that are not all finite: every
// term, present or not, as a stored matrix would give it.
double dense_exponent(long long g, const double *lambda, double base, double rg,
                      const long long *required, int M) {
  double acc = base;
  for (int j = 0; j < M - 1; j++) acc = acc + entry(g, required[j], rg) * lambda[j];
  return acc + 1.0 * lambda[M - 1];
}

// With finite multipliers an absent block adds 0.0 * lambda = +-0 to an
// exponent that is never -0 (log(q0) - 1 is not, and a sum is -0 only when
// both terms are), so it leaves every bit as it is. In a present block the
// lanes without the row's low bits get the term (r * 0.0) * lambda, the
// same +-0 that the matrix entry 0.0 gives.
void block_exponents(double *e, const double *lambda, const double *base, const double *r,
                     const long long *required, int M, long long g0) {
  double acc[block], rr[block];
  for (int i = 0; i < block; i++) {
    acc[i] = base[g0 + i];
    rr[i] = r[g0 + i];
  }
  for (int j = 0; j < M - 1; j++) {
    if (!block_present(g0, required[j])) continue;
    const double *factor = tables.factor[required[j] & (block - 1)];
    double lj = lambda[j];
    for (int i = 0; i < block; i++) acc[i] = acc[i] + (rr[i] * factor[i]) * lj;
  }
  double last_row = 1.0 * lambda[M - 1];
  for (int i = 0; i < block; i++) e[g0 + i] = acc[i] + last_row;
}

}  // namespace

void tilted_exponents(double *e, const double *lambda, const double *base, const double *r,
                      const long long *required, int L) {
  int H = power_of_two(L), M = constraint_count(L);
  if (H < block || !all_finite(lambda, M)) {
    parallel_for(H, 4096, [&](long long begin, long long end) {
      for (long long g = begin; g < end; g++)
        e[g] = dense_exponent(g, lambda, base[g], r[g], required, M);
    });
    return;
  }
  parallel_for(H / block, 32, [&](long long first, long long last) {
    for (long long b = first; b < last; b++)
      block_exponents(e, lambda, base, r, required, M, b * block);
  });
}

int normalized_exp_with(const double *x, int count, double hi, double *out, double *scratch) {
  parallel_for(count, 256, [&](long long begin, long long end) {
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
  parallel_for(count, 4096, [&](long long begin, long long end) {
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

// Rows first..last-1 summed over the haplotypes in ascending order, block by
// block; within a block the rows' sums are independent of each other. With
// a finite, non-negative p an absent term is 0.0 * p = +0, which changes a
// sum only from -0 to +0; a row's sum starts at -ks[j] and takes at least
// one present term (the haplotype with every allele 1), itself at least +0,
// so skipping the blocks a row is absent from changes no bit of the result.
void sparse_gradient_rows(double *F, const double *p, const double *r,
                          const long long *required, const double *ks, int M, int H,
                          long long first, long long last) {
  // The sums stay in this task's own storage until the end, so tasks never
  // write to a cache line that another is summing into.
  double sums[constraint_count(max_loci)];
  for (long long j = first; j < last; j++) sums[j - first] = -ks[j];
  for (long long g0 = 0; g0 < H; g0 += block) {
    for (long long j = first; j < last; j++) {
      double acc = sums[j - first];
      if (j == M - 1) {
        for (int i = 0; i < block; i++) acc = acc + 1.0 * p[g0 + i];
      } else {
        if (!block_present(g0, required[j])) continue;
        // Every lane, the absent ones with the entry r * 0.0 = 0.0: a fixed
        // trip count keeps the rows' independent sums flowing.
        const double *factor = tables.factor[required[j] & (block - 1)];
        for (int i = 0; i < block; i++) acc = acc + (r[g0 + i] * factor[i]) * p[g0 + i];
      }
      sums[j - first] = acc;
    }
  }
  for (long long j = first; j < last; j++) F[j] = sums[j - first];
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
  bool sparse = p_finite && H >= block;
  long long rows_per_task = 8192 / H + 1;
  parallel_for(M, rows_per_task, [&](long long first, long long last) {
    if (sparse)
      sparse_gradient_rows(F, p, r, required, ks, M, H, first, last);
    else
      dense_gradient_rows(F, p, r, required, ks, M, H, first, last);
  });
}
