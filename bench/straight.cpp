// The method as a plain single-thread program, for the speed comparison of
// the run-times table: every stage written out the direct way, with the
// stored constraint matrix, each step's scratch allocated where it is used,
// squares through pow and no vector code. Loops over independent items run
// in the order that reads memory forward (the constraint matrix row by row),
// which leaves every running sum's terms and their order as they are, so
// its results are the tool's to the last bit. Built with -O2 (see
// CMakeLists.txt). Only the input readers, the pool moments and the small
// matrix inverse (a negligible share of the time) come from the library.
//
//   straight_transcription [--first-stage-only] [--cap=N]
//
// in a folder with para.txt and real_data.txt; prints on the error stream:
// first-stage seconds, refinement seconds, iterations, the divergence.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io_input.h"
#include "io_parameters.h"
#include "linalg.h"
#include "model.h"
#include "normal.h"

namespace {

typedef std::vector<double> vec;
typedef std::vector<vec> mat;

// Gives a mat the double** form that invert_matrix takes. The caller owns p, and the result is
// good only while p and the rows of m stay as they are.
double **rows_of(mat &m, std::vector<double *> &p) {
  p.resize(m.size());
  for (std::size_t i = 0; i < m.size(); i++) p[i] = m[i].data();
  return p.data();
}

// Rh_hat[h] is the mean over pools of a ratio of two Gaussian exponentials: the pool's counts less
// haplotype h against the scaled moments, over the full counts against mu and sigma. Bit k of h is
// the allele at locus k. No determinant factor enters.
void first_stage(vec &Rh_hat, vec &q0_hat, int L, int **counts, int N, int n, const vec &mu,
                 const mat &sigma) {
  int H = 1 << L;
  // The share of the moments left when one of 2n chromosomes is taken out: 0.95 for n = 10.
  double s = 1.0 - 1.0 / static_cast<double>(2 * n);
  vec mu_star(L);
  mat sigma_star(L, vec(L)), sigma_copy = sigma, inv_star(L, vec(L)), inv(L, vec(L));
  for (int k = 0; k < L; k++) {
    mu_star[k] = s * mu[k];
    sigma_star[k][k] = s * sigma[k][k];
    for (int i = k + 1; i < L; i++) {
      sigma_star[k][i] = s * sigma[k][i];
      sigma_star[i][k] = sigma_star[k][i];
      // Only the diagonal and upper triangle of sigma are read; the lower one is mirrored from
      // them.
      sigma_copy[i][k] = sigma_copy[k][i];
    }
  }
  std::vector<double *> a, b, c, d;
  invert_matrix(rows_of(sigma_star, a), rows_of(inv_star, b), L);
  invert_matrix(rows_of(sigma_copy, c), rows_of(inv, d), L);
  vec unconditional(N), dev(L), tmp(L);
  for (int l = 0; l < N; l++) {
    for (int k = 0; k < L; k++) dev[k] = counts[l][k] - mu[k];
    for (int m = 0; m < L; m++) {
      tmp[m] = 0;
      for (int k = 0; k < L; k++) tmp[m] = dev[k] * inv[k][m] + tmp[m];
    }
    double q = 0;
    for (int k = 0; k < L; k++) q = dev[k] * tmp[k] + q;
    unconditional[l] = q * (-0.5);
  }
  // Pools outer, haplotypes inner: each Rh_hat[h] takes its pools in order.
  for (int h = 0; h < H; h++) Rh_hat[h] = 0;
  for (int l = 0; l < N; l++)
    for (int h = 0; h < H; h++) {
      // For h = 5 (binary 101) the counts at loci 0 and 2 drop by one.
      for (int k = 0; k < L; k++) dev[k] = (counts[l][k] - ((h >> k) & 1)) - mu_star[k];
      for (int m = 0; m < L; m++) {
        tmp[m] = 0;
        for (int k = 0; k < L; k++) tmp[m] = dev[k] * inv_star[k][m] + tmp[m];
      }
      double q = 0;
      for (int k = 0; k < L; k++) q = dev[k] * tmp[k] + q;
      // Subtracting the exponents before the one exp keeps far-off pools usable: -800 and -799
      // would each underflow to 0, while their difference gives exp(-1).
      Rh_hat[h] = Rh_hat[h] + std::exp(q * (-0.5) - unconditional[l]);
    }
  double total = 0;
  for (int h = 0; h < H; h++) {
    Rh_hat[h] = Rh_hat[h] / static_cast<double>(N);
    total = total + Rh_hat[h];
  }
  // Only q0_hat is scaled to sum to 1; Rh_hat stays the raw mean, which refine divides by.
  for (int h = 0; h < H; h++) q0_hat[h] = Rh_hat[h] / total;
}

// The constraints of the refinement: row j of bsj, weighted by a distribution over the H
// haplotypes, must sum to ks[j]. q0_hat is borrowed, so its vector must outlive the problem.
struct problem {
  int L, H, M;
  mat bsj;
  vec ks;
  const double *q0_hat;
};

void tilted_exponents(vec &e, const vec &lambda, const problem &P) {
  for (int g = 0; g < P.H; g++) e[g] = std::log(P.q0_hat[g]) - 1.0;
  for (int j = 0; j < P.M; j++)
    for (int g = 0; g < P.H; g++) e[g] = e[g] + P.bsj[j][g] * lambda[j];
}

// Needs at least one element. A value below lo cannot also exceed hi, hence the else.
void min_max(double &lo, double &hi, const vec &v) {
  lo = hi = v[0];
  for (std::size_t i = 1; i < v.size(); i++) {
    if (!(v[i] >= lo))
      lo = v[i];
    else if (!(hi >= v[i]))
      hi = v[i];
  }
}

// Exponentials scaled to sum to 1. Shifting by the maximum makes the largest term exp(0) = 1, so
// nothing overflows, and the floor at -250 keeps each term above zero: a gap of 300 counts as 250.
void normalized_exp(const vec &x, vec &out) {
  int count = static_cast<int>(x.size());
  double lo, hi;
  min_max(lo, hi, x);
  vec y(count);
  for (int i = 0; i < count; i++) {
    y[i] = x[i] - hi;
    if (!(y[i] >= -250)) y[i] = -250.0;
  }
  double S = 0.0;
  for (int i = 0; i < count; i++) S = S + std::exp(y[i]);
  double r = 1.0 / S;
  double T = 0.0;
  for (int i = 0; i < count; i++) {
    out[i] = std::exp(y[i]) * r;
    T = T + out[i];
  }
  // Takes out the rounding error left by multiplying with the reciprocal.
  for (int i = 0; i < count; i++) out[i] = out[i] / T;
}

// F[j] is constraint j's sum under the tilted distribution minus its target, so F is zero where
// lambda meets them all.
void dual_gradient(vec &F, const vec &lambda, const problem &P) {
  vec e(P.H), p(P.H);
  tilted_exponents(e, lambda, P);
  normalized_exp(e, p);
  for (int j = 0; j < P.M; j++) {
    F[j] = -P.ks[j];
    for (int g = 0; g < P.H; g++) F[j] = F[j] + P.bsj[j][g] * p[g];
  }
}

void outer_product(mat &O, const vec &v) {
  int n = static_cast<int>(v.size());
  for (int a = 0; a < n; a++) {
    O[a][a] = std::pow(v[a], 2.0);
    for (int j = a + 1; j < n; j++) {
      O[a][j] = v[j] * v[a];
      O[j][a] = O[a][j];
    }
  }
}

void matrix_scaled_difference(mat &C, const mat &A, const mat &B, double alpha, double beta) {
  int n = static_cast<int>(C.size());
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) C[i][j] = A[i][j] / alpha - B[i][j] / beta;
}

double dot(const vec &a, const vec &b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); i++) s = s + a[i] * b[i];
  return s;
}

// The BFGS update of the inverse Hessian: H1 = H0 + xx'/(x.dF) - HF HF'/(dF.HF) + (dF.HF) uu'.
// Both dot products are divisors and must not be zero.
void bfgs_update(const vec &lambda0, const vec &lambda1, const mat &H0, mat &H1, const vec &F0,
                 const vec &F1, int M) {
  vec x(M), dF(M), HF(M), u(M);
  mat xx(M, vec(M)), hh(M, vec(M)), m0(M, vec(M)), m1(M, vec(M)), uu(M, vec(M));
  for (int i = 0; i < M; i++) {
    x[i] = lambda1[i] / 1.0 - lambda0[i] / 1.0;
    dF[i] = F1[i] / 1.0 - F0[i] / 1.0;
  }
  outer_product(xx, x);
  double xdF = dot(x, dF);
  for (int r = 0; r < M; r++) {
    HF[r] = 0.0;
    for (int k = 0; k < M; k++) HF[r] = dF[k] * H0[r][k] + HF[r];
  }
  double dFHF = dot(dF, HF);
  outer_product(hh, HF);
  for (int i = 0; i < M; i++) u[i] = x[i] / xdF - HF[i] / dFHF;
  outer_product(uu, u);
  matrix_scaled_difference(m0, xx, hh, xdF, dFHF);
  // Dividing by c turns the helper's minus into a plus: with dFHF = 4, c is -0.25 and -uu/c is 4
  // uu. The -1 in the last call likewise adds m1 to H0.
  double c = -1.0 / dFHF;
  matrix_scaled_difference(m1, m0, uu, 1, c);
  matrix_scaled_difference(H1, H0, m1, 1, -1);
}

// The change is the root mean square difference of the two distributions. The flag is 1 when the
// exponents at lambda1 span more than 300, well past the floor in normalized_exp.
int distribution_change(double &change, const vec &lambda0, const vec &lambda1,
                        const problem &P) {
  vec p0(P.H), p1(P.H), e0(P.H), e1(P.H);
  tilted_exponents(e0, lambda0, P);
  tilted_exponents(e1, lambda1, P);
  double lo, hi;
  min_max(lo, hi, e1);
  int flag = hi - lo > 300 ? 1 : 0;
  normalized_exp(e0, p0);
  normalized_exp(e1, p1);
  double Q = 0.0;
  for (int g = 0; g < P.H; g++) Q = Q + std::pow(p0[g] - p1[g], 2.0);
  change = std::sqrt(Q / static_cast<double>(P.H));
  return flag;
}

// Returns the divergence (NaN when refused) and the iterations taken.
double refine(int L, int n, const vec &Rh_hat, const vec &q0_hat, const vec &mu,
              const mat &sigma, long long cap, long long &iterations) {
  problem P;
  P.L = L;
  P.H = 1 << L;
  // One row for the total, L for single loci, L(L-1)/2 for pairs and one for the plain sum: 12 for
  // L = 4.
  P.M = L * (L + 1) / 2 + 2;
  P.q0_hat = q0_hat.data();
  int H = P.H, M = P.M;
  P.bsj.assign(M, vec(H));
  P.ks.assign(M, 0);
  // The rows below divide by Rh_hat, so a value under 1e-6, or NaN, is refused here.
  for (int g = 0; g < H; g++)
    if (!(Rh_hat[g] >= 1e-6)) return NAN;
  double C = static_cast<double>(n + n), nd = static_cast<double>(n);
  double Q4 = 4.0 * (nd * nd);
  int row = 0;
  // The unknown p is a haplotype frequency times Rh_hat; dividing by Rh_hat gives the frequency
  // back, and these must sum to 1.
  for (int g = 0; g < H; g++) P.bsj[0][g] = 1.0 / Rh_hat[g];
  P.ks[row++] = 1.0;
  for (int j = 0; j < L; j++, row++) {
    for (int g = 0; g < H; g++) P.bsj[row][g] = ((g >> j) & 1) * (1.0 / Rh_hat[g]);
    // The allele frequency: a mean count of 5 with n = 10 gives 0.25.
    P.ks[row] = mu[j] / C;
  }
  for (int a = 0; a < L; a++)
    for (int b = a + 1; b < L; b++, row++) {
      for (int g = 0; g < H; g++)
        P.bsj[row][g] = ((g >> a) & 1) * ((g >> b) & 1) * (1.0 / Rh_hat[g]);
      // The frequency of carrying both alleles: means 5 and 8, covariance 1 and n = 10 give 40/400
      // + 1/20 = 0.15.
      P.ks[row] = (mu[a] * mu[b]) / Q4 + sigma[a][b] / C;
    }
  for (int g = 0; g < H; g++) P.bsj[row][g] = 1.0;
  P.ks[row] = 1.0;
  // The update needs two distinct points, so the search starts from all 0 and all 0.1, with the
  // identity as H0.
  vec lambda0(M, 0.0), lambda1(M, 0.1), F0(M), F1(M), direction(M);
  mat H0(M, vec(M, 0.0)), H1(M, vec(M));
  for (int j = 0; j < M; j++) H0[j][j] = 1.0;
  dual_gradient(F0, lambda0, P);
  iterations = 0;
  while (iterations < cap) {
    dual_gradient(F1, lambda1, P);
    bfgs_update(lambda0, lambda1, H0, H1, F0, F1, M);
    for (int r = 0; r < M; r++) {
      direction[r] = 0.0;
      for (int k = 0; k < M; k++) direction[r] = direction[r] - F1[k] * H1[r][k];
    }
    double m = std::fabs(direction[0]);
    for (int j = 1; j < M; j++)
      if (!(m >= std::fabs(direction[j]))) m = std::fabs(direction[j]);
    // No multiplier moves by more than about 1 in a step: a largest component of 4 gives step
    // 0.25.
    double step = m > 1 ? 1.0 / m : 1.0;
    for (int i = 0; i < M; i++) {
      lambda0[i] = lambda1[i];
      lambda1[i] = step * direction[i] + lambda1[i];
    }
    double change;
    int flag = distribution_change(change, lambda0, lambda1, P);
    // F0 and H0 must belong to the new lambda0, the point F1 and H1 were computed at.
    F0 = F1;
    H0 = H1;
    iterations++;
    // Written as a negation so that a NaN change also ends the loop.
    if (!(change > 1e-10)) break;
    if (flag == 1 && change > 1e-4) break;
  }
  vec e(H), p(H);
  // The result is taken at lambda0, where the last step began, not at lambda1.
  tilted_exponents(e, lambda0, P);
  normalized_exp(e, p);
  double S = 0.0;
  for (int g = 0; g < H; g++) {
    p[g] = p[g] / Rh_hat[g];
    S = S + p[g];
  }
  for (int g = 0; g < H; g++) p[g] = p[g] / S;
  // The Kullback-Leibler divergence from q0_hat, leaving out frequencies of 1e-6 or less.
  double D = 0.0;
  for (int g = 0; g < H; g++)
    if (p[g] > 1e-6) D = D + p[g] * std::log(p[g] / q0_hat[g]);
  return D;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  bool first_only = false;
  long long cap = 100000000LL;
  for (int i = 1; i < argc; i++) {
    // Arguments that match neither option are ignored.
    if (std::strcmp(argv[i], "--first-stage-only") == 0) first_only = true;
    if (std::strncmp(argv[i], "--cap=", 6) == 0) cap = std::atoll(argv[i] + 6);
  }
  std::FILE *para = std::fopen("para.txt", "r");
  if (para == nullptr) return 2;
  int n, N, L;
  parameter_field fields[3];
  read_parameters(para, fields, n, N, L);
  int H = 1 << L;
  int **counts = new_int_matrix(N, L, "c\n", "c\n", 0);
  read_pool_data(counts, N, L, n, "");
  double *mu_p = new_vector(L, "mu\n", 0);
  double **sigma_p = new_matrix(L, L, "s\n", "s\n", 0);
  pool_moments(mu_p, sigma_p, counts, L, N);
  vec mu(mu_p, mu_p + L);
  mat sigma(L, vec(L));
  for (int a = 0; a < L; a++)
    for (int b = 0; b < L; b++) sigma[a][b] = sigma_p[a][b];
  vec Rh_hat(H), q0_hat(H);
  // The clock starts after reading and the moments, so neither counts towards the stage times.
  auto t0 = std::chrono::steady_clock::now();
  first_stage(Rh_hat, q0_hat, L, counts, N, n, mu, sigma);
  double first = seconds_since(t0);
  long long iterations = 0;
  double refine_time = 0, D = 0;
  if (!first_only) {
    t0 = std::chrono::steady_clock::now();
    D = refine(L, n, Rh_hat, q0_hat, mu, sigma, cap, iterations);
    refine_time = seconds_since(t0);
  }
  // With --first-stage-only the last three values print as 0. Seventeen digits are enough to
  // recover the exact double.
  std::fprintf(stderr, "%.6f %.6f %lld %.17g\n", first, refine_time, iterations, D);
  return 0;
}
