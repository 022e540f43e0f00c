// The refinement: quasi-Newton iteration on the dual, then the final estimate.
//
// Each iteration needs the tilted distribution at the new multipliers only
// once: the change of the distribution over a step compares it with the one
// before the step (which the gradient used), and the next gradient uses it
// again. So one exponent evaluation and one normalisation serve all three.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "parallel.h"

namespace {

// A tilted distribution with its exponents and their range.
struct tilted_point {
  double *e, *p;
  int p_finite;
  double lo, hi;
  double squares;  // the lanes' sum of the squares of the change, when compared
};

// H is the haplotype count 2^L; H0 and H1 (M x M) are the inverse curvature
// before and after the update; F0 and F1 the dual gradient at lambda0 and
// lambda1; r[g] = 1 / Rh_hat[g], the entries of the constraint matrix.
struct refinement {
  int L, H, M;
  const double *q0_hat, *Rh_hat;
  double *lambda0, *lambda1, *F0, *F1, *ks, *r, **H0, **H1, *direction;
  double *base, *scratch;
  long long required[constraint_count(max_loci)];
  tilted_point before, after;  // at lambda0 and at lambda1
  bfgs_scratch update;
  change_limits limits;  // the sums of squares at which the end tests turn
};

// With a distribution `before` to compare with, t.squares then holds the
// lanes' sum of the squares of the change from it.
void evaluate_point(refinement &w, tilted_point &t, const double *lambda,
                    const double *before = nullptr) {
  tilted_exponents(t.e, lambda, w.base, w.r, w.required, w.L);
  min_max(t.lo, t.hi, t.e, w.H);
  t.p_finite = normalized_exp_beside(t.e, w.H, t.hi, t.p, w.scratch, before, t.squares);
}

// How the latest step ends the iteration, from the root-mean-square change
// of the distribution over it and whether the exponents after it span more
// than exponent_range. The change is only ever compared with the two
// thresholds, so the lanes' sum of its squares decides unless it lies
// within its error bound of a turning point; then the method's own sum is
// formed.
struct end_tests {
  int converged, range_stop;
};
end_tests judge_step(const refinement &w) {
  int range_flag = w.after.hi - w.after.lo > exponent_range ? 1 : 0;
  end_tests t;
  if (!end_tests_from_lanes(t.converged, t.range_stop, w.after.squares, w.H, w.limits,
                            range_flag)) {
    double change = std::sqrt(ordered_squared_change(w.before.p, w.after.p, w.H) /
                              static_cast<double>(w.H));
    t.converged = !(change > converged_change);
    t.range_stop = range_flag == 1 && change > range_stop_change;
  }
  return t;
}

// lambda0 = 0 with its gradient in F0, lambda1 = 0.1 with its distribution
// ready for the first gradient, H0 the identity.
void start_iteration(refinement &w) {
  w.limits = limits_of_change(w.H);
  for (int j = 0; j < w.M; j++) {
    w.lambda0[j] = 0.0;
    w.lambda1[j] = 0.1;
    for (int k = 0; k < w.M; k++) w.H0[j][k] = j == k ? 1.0 : 0.0;
  }
  parallel_for(w.H, 4096, [&](long long begin, long long end) {
    for (long long g = begin; g < end; g++) w.base[g] = std::log(w.q0_hat[g]) - 1.0;
  });
  evaluate_point(w, w.before, w.lambda0);
  dual_gradient(w.F0, w.before.p, w.before.p_finite, w.r, w.required, w.ks, w.L);
  evaluate_point(w, w.after, w.lambda1);
}

// Up to four loci (H <= 16, M <= 12) the iteration runs on sizes fixed at
// compile time (Loci > 0), its loops unrolled, without the tiles, blocks and
// hand-offs of the large tables. Their exponents and gradient take every
// term of the stored matrix's form, a[j][g] * v with a[j][g] = 0.0 where
// absent: the large tables' steps are proven to give the same bits.
template <int Loci>
void fixed_exponents(double *e, const double *lambda, const double *base, const double *r,
                     const long long *required) {
  const int H = 1 << Loci, M = constraint_count(Loci);
  for (int g = 0; g < H; g++) {
    double acc = base[g];
    for (int j = 0; j < M - 1; j++)
      acc = acc + ((g & required[j]) == required[j] ? r[g] : 0.0) * lambda[j];
    e[g] = acc + 1.0 * lambda[M - 1];
  }
}

template <int Loci>
void fixed_gradient(double *F, const double *p, const double *r, const long long *required,
                    const double *ks) {
  const int H = 1 << Loci, M = constraint_count(Loci);
  for (int j = 0; j < M - 1; j++) {
    double acc = -ks[j];
    for (int g = 0; g < H; g++)
      acc = acc + ((g & required[j]) == required[j] ? r[g] : 0.0) * p[g];
    F[j] = acc;
  }
  double last = -ks[M - 1];
  for (int g = 0; g < H; g++) last = last + 1.0 * p[g];
  F[M - 1] = last;
}

// One step from lambda1; afterwards lambda0, F0, H0 and `before` describe
// the point the step left, lambda1 and `after` the point it reached.
template <int Loci>
end_tests take_iteration(refinement &w) {
  if (Loci > 0)
    fixed_gradient<Loci>(w.F1, w.after.p, w.r, w.required, w.ks);
  else
    dual_gradient(w.F1, w.after.p, w.after.p_finite, w.r, w.required, w.ks, w.L);
  bfgs_update_with(w.update, w.lambda0, w.lambda1, w.H0, w.H1, w.F0, w.F1, w.L);
  search_direction(w.direction, w.H1, w.F1, w.L);
  double step_size;
  step_scale(step_size, w.direction, w.L);
  take_step(w.lambda0, w.lambda1, w.direction, step_size, w.L);
  std::swap(w.before, w.after);
  if (Loci > 0) {
    tilted_point &t = w.after;
    fixed_exponents<Loci>(t.e, w.lambda1, w.base, w.r, w.required);
    min_max(t.lo, t.hi, t.e, 1 << Loci);
    t.p_finite = normalized_exp_beside(t.e, 1 << Loci, t.hi, t.p, w.scratch, w.before.p,
                                       t.squares);
  } else {
    evaluate_point(w, w.after, w.lambda1, w.before.p);
  }
  end_tests t = judge_step(w);
  std::swap(w.F0, w.F1);
  std::swap(w.H0, w.H1);
  return t;
}

// Iterates until the change of the tilted distribution is at most
// converged_change (or not a number), or the exponents spread over more
// than exponent_range while the change is still above range_stop_change.
template <int Loci>
refinement_stop iterate_with(refinement &w, long long max_iterations, long long &iterations,
                             iteration_observer observer, void *context) {
  start_iteration(w);
  iterations = 0;
  while (iterations < max_iterations) {
    end_tests t = take_iteration<Loci>(w);
    iterations++;
    if (observer != nullptr)
      observer(context, iterations, w.lambda0, w.lambda1, w.F0, w.H0, w.M);
    if (t.converged) return stop_converged;
    if (t.range_stop) return stop_range;
  }
  return stop_cap;
}

refinement_stop iterate_dual(refinement &w, long long max_iterations, long long &iterations,
                             iteration_observer observer, void *context) {
  switch (w.L) {
    case 1: return iterate_with<1>(w, max_iterations, iterations, observer, context);
    case 2: return iterate_with<2>(w, max_iterations, iterations, observer, context);
    case 3: return iterate_with<3>(w, max_iterations, iterations, observer, context);
    case 4: return iterate_with<4>(w, max_iterations, iterations, observer, context);
    default: return iterate_with<0>(w, max_iterations, iterations, observer, context);
  }
}

// p_hat is the distribution at lambda0 (before the last step) with the tilt
// undone by Rh_hat and normalised.
void final_estimate(double *p_hat, const refinement &w) {
  double S = 0.0;
  for (int g = 0; g < w.H; g++) {
    p_hat[g] = w.before.p[g] / w.Rh_hat[g];
    S = S + p_hat[g];
  }
  for (int g = 0; g < w.H; g++) p_hat[g] = p_hat[g] / S;
}

// Infinite first-stage weights make every normalised weight, and with them
// the tilted frequencies, not a number: that is a failure, not an estimate.
int all_finite(const double *p_hat, int H) {
  for (int g = 0; g < H; g++)
    if (!std::isfinite(p_hat[g])) return 0;
  return 1;
}

double divergence(const double *p_hat, const double *q0_hat, int H) {
  double D = 0.0;
  for (int g = 0; g < H; g++)
    if (p_hat[g] > divergence_cutoff) D = D + p_hat[g] * std::log(p_hat[g] / q0_hat[g]);
  return D;
}

void allocate_workspace(refinement &w, const array_shape *shape) {
  w.lambda0 = new_shaped_vector(shape[refine_lambda0], "lambda0 error!\n", 1);
  w.lambda1 = new_shaped_vector(shape[refine_lambda1], "lambda1 error!\n", 1);
  w.F0 = new_shaped_vector(shape[refine_F0], "F0 error!\n", 1);
  w.F1 = new_shaped_vector(shape[refine_F1], "F1 error!\n", 1);
  w.ks = new_shaped_vector(shape[refine_ks], "ks error!\n", 1);
  // the constraint matrix, held implicitly
  w.r = new_shaped_vector(shape[refine_r], "bsj error!\n", 1);
  w.H0 = new_shaped_matrix(shape[refine_H0], "H0 error!\n", "H0 error!\n", 1);
  w.H1 = new_shaped_matrix(shape[refine_H1], "H1 error!\n", "H1 error!\n", 1);
  w.direction = new_shaped_vector(shape[refine_direction], "direction error!\n", 1);
  w.before.e = new_shaped_vector(shape[refine_final_exponents], "final exponents error!\n", 1);
}

// Storage the iteration keeps from its first step to its last.
void allocate_iteration_storage(refinement &w, const array_shape *shape) {
  w.base = new_shaped_vector(shape[refine_base], "exponents error!\n", 1);
  w.after.e = new_shaped_vector(shape[refine_exponents], "exponents error!\n", 1);
  w.scratch = new_shaped_vector(shape[refine_scratch], "shifted exp error!\n", 1);
  new_bfgs_scratch(w.update, w.M);
  w.before.p = new_shaped_vector(shape[refine_p0], "p0 error!\n", 1);
  w.after.p = new_shaped_vector(shape[refine_p1], "p1 error!\n", 1);
}

void free_iteration_storage(refinement &w) {
  free_vector(w.after.p);
  free_vector(w.before.p);
  free_bfgs_scratch(w.update);
  free_vector(w.scratch);
  free_vector(w.after.e);
  free_vector(w.base);
}

void free_workspace(refinement &w) {
  free_vector(w.before.e);
  free_vector(w.direction);
  free_vector(w.r);
  free_matrix(w.H0, w.M);
  free_matrix(w.H1, w.M);
  free_vector(w.ks);
  free_vector(w.F0);
  free_vector(w.F1);
  free_vector(w.lambda0);
  free_vector(w.lambda1);
}

}  // namespace

// The largest sum Q whose change sqrt(Q / H) is not above the threshold,
// by bisection over the non-negative doubles (ordered as their bits are).
static double largest_sum_within(double threshold, long long H) {
  double n = static_cast<double>(H);
  auto within = [&](std::uint64_t bits) {
    double Q;
    std::memcpy(&Q, &bits, sizeof Q);
    return !(std::sqrt(Q / n) > threshold);
  };
  double top = 4.0 * threshold * threshold * n;
  std::uint64_t lo = 0, hi;  // within(lo) holds, within(hi) does not
  std::memcpy(&hi, &top, sizeof hi);
  while (hi - lo > 1) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    (within(mid) ? lo : hi) = mid;
  }
  double Q;
  std::memcpy(&Q, &lo, sizeof Q);
  return Q;
}

change_limits limits_of_change(long long H) {
  return change_limits{largest_sum_within(converged_change, H),
                       largest_sum_within(range_stop_change, H)};
}

// The bound. Let n = H, u = 2^-53, d[i] = before[i] - after[i] (the same
// double in both sums) and t[i] = d[i]^2 exactly. The lanes square by a
// multiplication, a[i] = fl(d[i] d[i]), |a[i] - t[i]| <= u t[i] + 2^-1075
// (the second term for a result below the normal range); the method by the
// power function, b[i] = pow(d[i], 2), which the C library gives within
// 1 ulp (allowing 2 ulp: |b[i] - t[i]| <= 5u t[i] + 2^-1072). Each sum adds
// n non-negative terms in some order, n - 1 additions that never round on
// underflow, so it lies within g = (n-1)u / (1-(n-1)u) of the exact sum of
// its terms, whatever the order (N. J. Higham, Accuracy and Stability of
// Numerical Algorithms, 2nd ed., SIAM 2002, section 4.2). With A, B, T the
// exact sums of a, b, t and Ql, Qm the two computed sums:
//   |Ql - Qm| <= g (A + B) + |A - B| <= (2g(1 + 3u) + 6u) T + n 2^-1070,
//   T <= (Ql / (1 - g) + n 2^-1075) / (1 - u),
// so for n <= 2^30 (g <= 2^-22) |Ql - Qm| <= (2n + 4) u (1 + 2^-20) Ql +
// n 2^-1068. The margin below, (2n + 8) 2^-52 Ql + n 2^-1060, is more than
// twice that, which also covers the rounding of forming it and Ql -+ margin.
// The change sqrt(Q / H), rounded at the division and the root, does not
// fall as Q grows, so each test turns at one sum: it holds exactly for Q
// above the largest sum whose change is within its threshold (found once
// per refinement). When the bounds lo <= Qm <= hi lie on one side of that
// sum, Qm does too. A lanes' sum that is not finite or is large enough that
// a sum might have overflowed decides nothing.
int end_tests_from_lanes(int &converged, int &range_stop, double lanes_Q, long long H,
                         const change_limits &limits, int range_flag) {
  if (!(lanes_Q >= 0.0 && lanes_Q <= 0x1p+1000)) return 0;
  double n = static_cast<double>(H);
  double margin = (2.0 * n + 8.0) * 0x1p-52 * lanes_Q + n * 0x1p-1060;
  double lo = lanes_Q - margin, hi = lanes_Q + margin;
  // Converged exactly when the method's sum is at most converged_sum.
  if (!(hi <= limits.converged_sum) && !(lo > limits.converged_sum)) return 0;
  converged = hi <= limits.converged_sum ? 1 : 0;
  range_stop = 0;  // also when converged: the change is then far below range_stop_change
  if (range_flag == 1 && converged == 0) {
    if (!(hi <= limits.range_sum) && !(lo > limits.range_sum)) return 0;
    range_stop = lo > limits.range_sum ? 1 : 0;
  }
  return 1;
}

void refinement_shapes(array_shape shapes[refinement_arrays], int L) {
  long long H = power_of_two(L), M = constraint_count(L);
  for (int i = refine_lambda0; i <= refine_ks; i++) shapes[i] = vector_shape(M);
  shapes[refine_r] = vector_shape(H);
  shapes[refine_H0] = matrix_shape(M, M);
  shapes[refine_H1] = matrix_shape(M, M);
  shapes[refine_direction] = vector_shape(M);
  for (int i = refine_final_exponents; i <= refine_scratch; i++) shapes[i] = vector_shape(H);
  bfgs_shapes(shapes + refine_bfgs, static_cast<int>(M));
  shapes[refine_p0] = vector_shape(H);
  shapes[refine_p1] = vector_shape(H);
}

int refine_estimate_capped(double *p_hat, int L, int n, const double *Rh_hat,
                           const double *q0_hat, int **pair_index, const double *mu,
                           double **sigma, long long max_iterations, refinement_outcome *outcome,
                           iteration_observer observer, void *context) {
  refinement w;
  w.L = L;
  w.H = power_of_two(L);
  w.M = constraint_count(L);
  w.q0_hat = q0_hat;
  w.Rh_hat = Rh_hat;
  array_shape shape[refinement_arrays];
  refinement_shapes(shape, L);
  allocate_workspace(w, shape);
  int status = build_constraints(w.r, w.ks, L, n, Rh_hat, mu, sigma);
  if (status == 0) {
    constraint_requirements(w.required, pair_index, L);
    allocate_iteration_storage(w, shape);
    refinement_outcome result;
    result.stop = iterate_dual(w, max_iterations, result.iterations, observer, context);
    final_estimate(p_hat, w);
    result.divergence = divergence(p_hat, q0_hat, w.H);
    if (!all_finite(p_hat, w.H)) status = refused_estimate_not_finite;
    if (outcome != nullptr) *outcome = result;
    free_iteration_storage(w);
  }
  free_workspace(w);
  return status;
}
