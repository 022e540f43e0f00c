// The tilted distribution over the haplotypes and the gradient of the dual.
//
// Columns of the implicit constraint matrix are taken in blocks of eight
// haplotypes that share every bit but the lowest three, so a row is either
// absent from a whole block or present in a fixed pattern of its lanes.
// Every term that is formed is formed as bsj[j][g] * v, exactly as a stored
// matrix would give it; the terms of absent blocks are exactly zero and are
// skipped only where that provably changes no bit (see each function).
#include <cmath>

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "parallel.h"

namespace {

const int block = 8;

// lane_pattern[lo][i] is 1.0 when lane i carries every bit of lo.
struct lane_patterns {
  double lanes[block][block];
  lane_patterns() {
    for (int lo = 0; lo < block; lo++)
      for (int i = 0; i < block; i++) lanes[lo][i] = (i & lo) == lo ? 1.0 : 0.0;
  }
};
const lane_patterns patterns;
const double no_lanes[block] = {0, 0, 0, 0, 0, 0, 0, 0};

// The entries of row `required` over the block starting at g0: r or 0.0.
inline const double *row_lanes(long long g0, long long required) {
  long long hi = required & ~static_cast<long long>(block - 1);
  if ((g0 & hi) != hi) return no_lanes;
  return patterns.lanes[required & (block - 1)];
}

inline double entry(long long g, long long required, double r) {
  return (g & required) == required ? r : 0.0;
}

int all_finite(const double *v, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isfinite(v[i])) return 0;
  return 1;
}

// Fewer than eight haplotypes: one column at a time.
void tilt_columns(double *e, const double *lambda, const double *base, const double *r,
                  const long long *required, int M, int H) {
  for (int g = 0; g < H; g++) {
    double acc = base[g];
    for (int j = 0; j < M - 1; j++) acc = acc + entry(g, required[j], r[g]) * lambda[j];
    e[g] = acc + 1.0 * lambda[M - 1];
  }
}

// With finite multipliers an absent block adds 0.0 * lambda = +-0 to an
// exponent that is never -0 (log(q0) - 1 is not, and a sum is -0 only when
// both terms are), so it leaves every bit as it is.
void tilt_blocks(double *e, const double *lambda, const double *base, const double *r,
                 const long long *required, int M, long long first, long long last,
                 int lambda_finite) {
  for (long long b = first; b < last; b++) {
    long long g0 = b * block;
    double acc[block], rr[block];
    for (int i = 0; i < block; i++) {
      acc[i] = base[g0 + i];
      rr[i] = r[g0 + i];
    }
    for (int j = 0; j < M - 1; j++) {
      const double *lanes = row_lanes(g0, required[j]);
      if (lanes == no_lanes && lambda_finite) continue;
      double lj = lambda[j];
      for (int i = 0; i < block; i++) acc[i] = acc[i] + (rr[i] * lanes[i]) * lj;
    }
    double last_row = 1.0 * lambda[M - 1];
    for (int i = 0; i < block; i++) e[g0 + i] = acc[i] + last_row;
  }
}

}  // namespace

void tilted_exponents(double *e, const double *lambda, const double *base, const double *r,
                      const long long *required, int L) {
  int H = power_of_two(L), M = constraint_count(L);
  if (H < block) {
    tilt_columns(e, lambda, base, r, required, M, H);
    return;
  }
  int finite = all_finite(lambda, M);
  parallel_for(H / block, 64, [&](long long first, long long last) {
    tilt_blocks(e, lambda, base, r, required, M, first, last, finite);
  });
}

int normalized_exp_with(const double *x, int count, double hi, double *out, double *scratch) {
  parallel_for(count, 1024, [&](long long begin, long long end) {
    for (long long i = begin; i < end; i++) {
      double y = x[i] - hi;
      if (!(y >= -250)) y = -250.0;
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
  int finite = 1;
  for (int i = 0; i < count; i++) {
    out[i] = out[i] / T;
    if (!std::isfinite(out[i])) finite = 0;
  }
  return finite;
}

void normalized_exp(const double *x, int count, double *out) {
  double lo, hi;
  min_max(lo, hi, x, count);
  double *scratch = new_vector(count, "shifted exp error!\n", 1);
  normalized_exp_with(x, count, hi, out, scratch);
  free_vector(scratch);
}

namespace {

// A finite, non-negative p makes every absent term 0.0 * p = +0, and adding
// +0 changes a sum only from -0 to +0. A row's sum starts at -ks[j] and
// takes at least one present term (the haplotype with every allele 1), which
// is itself at least +0, so the skipped terms change no bit of the result.
double gradient_row(const double *p, int p_finite, const double *r, long long required,
                    double target, int H) {
  double F = -target;
  if (H < block) {
    for (int g = 0; g < H; g++) F = F + entry(g, required, r[g]) * p[g];
    return F;
  }
  for (long long g0 = 0; g0 < H; g0 += block) {
    const double *lanes = row_lanes(g0, required);
    if (lanes == no_lanes && p_finite) continue;
    for (int i = 0; i < block; i++) F = F + (r[g0 + i] * lanes[i]) * p[g0 + i];
  }
  return F;
}

double gradient_last_row(const double *p, double target, int H) {
  double F = -target;
  for (int g = 0; g < H; g++) F = F + 1.0 * p[g];
  return F;
}

}  // namespace

void dual_gradient(double *F, const double *p, int p_finite, const double *r,
                   const long long *required, const double *ks, int L) {
  int H = power_of_two(L), M = constraint_count(L);
  long long rows_per_task = 16384 / H + 1;
  parallel_for(M, rows_per_task, [&](long long first, long long last) {
    for (long long j = first; j < last; j++)
      F[j] = j == M - 1 ? gradient_last_row(p, ks[j], H)
                        : gradient_row(p, p_finite, r, required[j], ks[j], H);
  });
}
