// The fit of a candidate list's frequencies by the likelihood of ml.h, and
// their standard errors (long_window.h: Fit, Information).
#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg.h"
#include "long_window.h"

namespace {

const double minus_infinity = -std::numeric_limits<double>::infinity();

// The candidates and the data's sufficient statistics, with the scratch of
// one evaluation.
struct candidate_model {
  int L = 0, K = 0;
  double pools = 0.0;  // with data
  std::vector<ml_group> groups;
  std::vector<std::uint64_t> haplotypes;
  std::vector<std::vector<int>> ones;  // the SNPs where candidate k has allele 1
  std::vector<double> f, P;
  // per group, at the moments of the last prepare(): what the gradient and
  // the information share (one factorisation of each pool's K)
  struct group_state {
    int ok = 0;
    std::vector<double> fo, s, Q, z, C;  // C = Q A (q x K, all candidates)
    std::vector<std::vector<int>> ones;  // candidate k's ones among the group's SNPs
    double phi = 0.0;
  };
  std::vector<group_state> state;
};

void set_up(candidate_model &m, const std::vector<ml_group> &groups, int L,
            const std::vector<std::uint64_t> &haplotypes) {
  m.L = L;
  m.K = static_cast<int>(haplotypes.size());
  m.groups = groups;
  m.haplotypes = haplotypes;
  m.pools = 0.0;
  for (const ml_group &g : m.groups) m.pools += g.pools;
  m.ones.assign(m.K, {});
  for (int k = 0; k < m.K; k++)
    for (int j = 0; j < m.L; j++)
      if ((haplotypes[k] >> j) & 1) m.ones[k].push_back(j);
  m.f.resize(m.L);
  m.P.resize(static_cast<std::size_t>(m.L) * m.L);
  m.state.assign(m.groups.size(), candidate_model::group_state());
}

std::size_t at(int r, int c, int n) { return static_cast<std::size_t>(r) * n + c; }

// f = A^T p and P = A^T diag(p) A.
POOLEDHAP_WIDE_VECTORS
void candidate_moments(candidate_model &m, const double *p) {
  int L = m.L;
  std::fill(m.f.begin(), m.f.end(), 0.0);
  std::fill(m.P.begin(), m.P.end(), 0.0);
  for (int k = 0; k < m.K; k++) {
    const std::vector<int> &on = m.ones[k];
    for (std::size_t x = 0; x < on.size(); x++) {
      m.f[on[x]] += p[k];
      for (std::size_t y = 0; y < x; y++) m.P[at(on[x], on[y], L)] += p[k];
    }
  }
  for (int j = 0; j < L; j++) {
    m.P[at(j, j, L)] = m.f[j];
    for (int c = 0; c < j; c++) m.P[at(c, j, L)] = m.P[at(j, c, L)];
  }
}

// out (K x K) += X^T Y for q x K matrices, along rows.
POOLEDHAP_WIDE_VECTORS
void add_cross(const double *X, const double *Y, int q, int K, double *out) {
  for (int a = 0; a < q; a++)
    for (int k = 0; k < K; k++) {
      double x = X[at(a, k, K)];
      if (x == 0.0) continue;
      const double *y = Y + at(a, 0, K);
      double *o = out + at(k, 0, K);
      for (int l = 0; l < K; l++) o[l] += x * y[l];
    }
}

// What the observed information adds to the expected one (long_window.h:
// Observed information), from the group's residuals u = S1 - n m f, R and
// V = Q R Q.
POOLEDHAP_WIDE_VECTORS
void residual_information(const ml_group &g, const candidate_model &m, const std::vector<int> &use,
                          const std::vector<double> &fo, const std::vector<double> &s,
                          const std::vector<double> &Q, const std::vector<double> &B,
                          const std::vector<double> &Y, const std::vector<double> &z,
                          const std::vector<double> &G, const std::vector<double> &v, double phi,
                          std::vector<double> &out) {
  int q = static_cast<int>(fo.size()), K = static_cast<int>(use.size());
  double n = g.pools, nm = g.pools * g.m;
  std::vector<double> u(q), gq(q, 0.0), V(static_cast<std::size_t>(q) * q, 0.0);
  for (int a = 0; a < q; a++) u[a] = g.s1[a] - nm * fo[a];
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) gq[a] += Q[at(a, c, q)] * u[c];
  if (g.pools == 1) {
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) V[at(a, c, q)] = gq[a] * gq[c] / g.m;
  } else {
    std::vector<double> R(V.size()), T(V.size(), 0.0);
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++)
        R[at(a, c, q)] = g.s2[at(a, c, q)] - g.s1[a] * fo[c] - fo[a] * g.s1[c] + nm * fo[a] * fo[c];
    add_cross(R.data(), Q.data(), q, q, T.data());  // R^T Q = R Q
    add_cross(T.data(), Q.data(), q, q, V.data());  // (R Q)^T Q = Q R Q
  }
  std::vector<double> YV(static_cast<std::size_t>(q) * K, 0.0), zV(q, 0.0), vV(K, 0.0),
      gb(K, 0.0), GV(static_cast<std::size_t>(K) * K, 0.0);
  double phiV = 0.0, gf = 0.0;
  for (int a = 0; a < q; a++) {
    gf += gq[a] * fo[a];
    for (int k = 0; k < K; k++) gb[k] += B[at(a, k, K)] * gq[a];
  }
  if (g.pools == 1) {  // V = g g^T / m: its forms are products
    for (int a = 0; a < q; a++) {
      zV[a] = gq[a] * gf / g.m;
      for (int k = 0; k < K; k++) YV[at(a, k, K)] = gq[a] * gb[k] / g.m;
    }
    phiV = gf * gf / g.m;
    for (int k = 0; k < K; k++) {
      vV[k] = gb[k] * gf / g.m;
      for (int l = 0; l < K; l++) GV[at(k, l, K)] = gb[k] * gb[l] / g.m;
    }
  } else {
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) {
        double x = V[at(a, c, q)];
        zV[a] += x * fo[c];
        for (int k = 0; k < K; k++) YV[at(a, k, K)] += x * B[at(c, k, K)];
      }
    for (int a = 0; a < q; a++) {
      phiV += fo[a] * zV[a];
      for (int k = 0; k < K; k++) vV[k] += B[at(a, k, K)] * zV[a];
    }
    add_cross(B.data(), YV.data(), q, K, GV.data());
  }
  std::vector<double> M1, M2, M3, Dg;
  if (!g.depth_w.empty()) {
    // E = s o A; M1 = (E o g)^T Q A; M2 = E^T (Y o YV - z o zV); M3 =
    // E^T (Q o V) E; Dg = A^T diag((n Q_aa - V_aa) w_a) A
    std::vector<double> A(static_cast<std::size_t>(q) * K), E(A.size()), X(A.size()), QA(A.size()),
        P(A.size()), QV(A.size(), 0.0), WA(A.size());
    for (int a = 0; a < q; a++)
      for (int k = 0; k < K; k++) {
        std::size_t e = at(a, k, K);
        A[e] = static_cast<double>((m.haplotypes[use[k]] >> g.loci[a]) & 1);
        E[e] = s[a] * A[e];
        X[e] = E[e] * gq[a];
        QA[e] = Y[e] + z[a];
        P[e] = Y[e] * YV[e] - z[a] * zV[a];
        WA[e] = (n * Q[at(a, a, q)] - V[at(a, a, q)]) * g.depth_w[a] * A[e];
      }
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) {
        double x = Q[at(a, c, q)] * V[at(a, c, q)];
        for (int k = 0; k < K; k++) QV[at(a, k, K)] += x * E[at(c, k, K)];
      }
    for (std::vector<double> *M : {&M1, &M2, &M3, &Dg}) M->assign(static_cast<std::size_t>(K) * K, 0.0);
    add_cross(X.data(), QA.data(), q, K, M1.data());
    add_cross(E.data(), P.data(), q, K, M2.data());
    add_cross(E.data(), QV.data(), q, K, M3.data());
    add_cross(A.data(), WA.data(), q, K, Dg.data());
  }
  out.assign(static_cast<std::size_t>(K) * K, 0.0);
  for (int k = 0; k < K; k++)
    for (int l = 0; l < K; l++) {
      double Gkl = G[at(k, l, K)], aQa = Gkl + v[k] + v[l] + phi;
      double aVa = GV[at(k, l, K)] + vV[k] + vV[l] + phiV;
      double h = n * aQa - aVa;  // the terms of d2K/dp_k dp_l
      double trace = Gkl * GV[at(k, l, K)] - v[l] * vV[l] - v[k] * vV[k] + phi * phiV;
      double cross = gb[k] * (Gkl + v[k]) - gf * (v[l] + phi) + gb[l] * (Gkl + v[l]) - gf * (v[k] + phi);
      if (!g.depth_w.empty()) {
        h += Dg[at(k, l, K)];
        trace += M2[at(k, l, K)] + M2[at(l, k, K)] + M3[at(k, l, K)];
        cross += M1[at(k, l, K)] + M1[at(l, k, K)];
      }
      // -H = n m aQa - n/2 cov + trace - h + cross; the caller adds the
      // first two
      out[at(k, l, K)] = trace - h + cross;
    }
}

// Q = K^-1 (q x q, full) from the lower factor l: l^-1 by rows, then
// Q = l^-T l^-1 on the lower half, mirrored.
POOLEDHAP_WIDE_VECTORS
void factor_inverse(const double *l, int q, double *Q) {
  thread_local std::vector<double> inv;
  inv.assign(static_cast<std::size_t>(q) * q, 0.0);
  for (int r = 0; r < q; r++) {
    double *ir = inv.data() + at(r, 0, q);
    ir[r] = 1.0;
    for (int k = 0; k < r; k++) {
      double c = l[at(r, k, q)];
      const double *ik = inv.data() + at(k, 0, q);
      for (int j = 0; j <= k; j++) ir[j] -= c * ik[j];
    }
    double d = l[at(r, r, q)];
    for (int j = 0; j <= r; j++) ir[j] /= d;
  }
  std::fill(Q, Q + static_cast<std::size_t>(q) * q, 0.0);
  for (int r = 0; r < q; r++) {
    const double *ir = inv.data() + at(r, 0, q);
    for (int a = 0; a <= r; a++) {
      double x = ir[a];
      double *qa = Q + at(a, 0, q);
      for (int c = 0; c <= a; c++) qa[c] += x * ir[c];
    }
  }
  for (int a = 0; a < q; a++)
    for (int c = 0; c < a; c++) Q[at(c, a, q)] = Q[at(a, c, q)];
}

// out (q x K) = X A for the symmetric q x q X and the 0/1 matrix A of the
// candidates `use` (ones: each candidate's local SNPs with allele 1): sums
// of X's rows, no products.
POOLEDHAP_WIDE_VECTORS
void sum_rows(const double *X, int q, const std::vector<std::vector<int>> &ones,
              const std::vector<int> &use, double *out) {
  int K = static_cast<int>(use.size());
  thread_local std::vector<double> t;
  t.assign(static_cast<std::size_t>(K) * q, 0.0);
  for (int k = 0; k < K; k++) {
    double *tk = t.data() + at(k, 0, q);
    for (int c : ones[use[k]]) {
      const double *xc = X + at(c, 0, q);
      for (int a = 0; a < q; a++) tk[a] += xc[a];
    }
  }
  for (int a = 0; a < q; a++)
    for (int k = 0; k < K; k++) out[at(a, k, K)] = t[at(k, a, q)];
}

// out (K x K) = A^T X for a q x K X: row k sums X's rows at the ones of
// candidate use[k]; with lower set, only its entries l <= k (a symmetric
// product).
POOLEDHAP_WIDE_VECTORS
void sum_columns(const double *X, const std::vector<std::vector<int>> &ones, const std::vector<int> &use,
                 double *out, int lower) {
  int K = static_cast<int>(use.size());
  std::fill(out, out + static_cast<std::size_t>(K) * K, 0.0);
  for (int k = 0; k < K; k++) {
    double *ok = out + at(k, 0, K);
    int end = lower ? k + 1 : K;
    for (int a : ones[use[k]]) {
      const double *xa = X + at(a, 0, K);
      for (int l = 0; l < end; l++) ok[l] += xa[l];
    }
  }
}

// The group's K at the moments of m, factored, and Q, z = Q f, C = Q A.
// Returns 0 when K is not positive definite.
POOLEDHAP_WIDE_VECTORS
int prepare_group(const ml_group &g, const candidate_model &m, candidate_model::group_state &st) {
  int q = static_cast<int>(g.loci.size()), K = m.K, L = m.L;
  st.fo.resize(q);
  st.s.assign(q, 0.0);
  thread_local std::vector<double> Kq;
  Kq.resize(static_cast<std::size_t>(q) * q);
  for (int a = 0; a < q; a++) st.fo[a] = m.f[g.loci[a]];
  const double *fo = st.fo.data();
  for (int a = 0; a < q; a++) {
    for (int c = 0; c < q; c++) Kq[at(a, c, q)] = m.P[at(g.loci[a], g.loci[c], L)] - fo[a] * fo[c];
    double extra = 1.0 / (12.0 * g.m);
    if (!g.depth_w.empty()) {
      extra += g.depth_w[a] * (fo[a] * (1.0 - fo[a]));
      st.s[a] = g.depth_w[a] * (1.0 - 2.0 * fo[a]);
    }
    Kq[at(a, a, q)] += extra;
  }
  st.ok = cholesky_factor(Kq.data(), q);
  if (!st.ok) return 0;
  if (static_cast<int>(st.ones.size()) != K) {  // the candidates never change within a fit
    st.ones.assign(K, {});
    for (int k = 0; k < K; k++)
      for (int a = 0; a < q; a++)
        if ((m.haplotypes[k] >> g.loci[a]) & 1) st.ones[k].push_back(a);
  }
  st.Q.resize(static_cast<std::size_t>(q) * q);
  st.C.resize(static_cast<std::size_t>(q) * K);
  st.z.assign(q, 0.0);
  factor_inverse(Kq.data(), q, st.Q.data());
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) st.z[a] += st.Q[at(a, c, q)] * fo[c];
  st.phi = 0.0;
  for (int a = 0; a < q; a++) st.phi += fo[a] * st.z[a];
  thread_local std::vector<int> all;
  if (static_cast<int>(all.size()) != K) {
    all.resize(K);
    for (int k = 0; k < K; k++) all[k] = k;
  }
  sum_rows(st.Q.data(), q, st.ones, all, st.C.data());
  return 1;
}

// The moments at p and every group's state; 0 when a pool's K is not
// positive definite.
int prepare(candidate_model &m, const double *p) {
  candidate_moments(m, p);
  for (std::size_t t = 0; t < m.groups.size(); t++)
    if (!prepare_group(m.groups[t], m, m.state[t])) return 0;
  return 1;
}

// The group's share of g = dl/dp, added to grad: with u = Q r (r = S1 -
// n m f), V (u u^T / m for one pool, Q R Q for more) and G = -(n Q - V) / 2,
// dl/dp_k = sum over k's ones a of (u_a + G_aa s_a - 2 (G f)_a) + a_k^T G a_k,
// the chain rule through b = dl/d(f, P) of ml.h.
POOLEDHAP_WIDE_VECTORS
void group_gradient(const ml_group &g, const candidate_model::group_state &st, double *grad) {
  int q = static_cast<int>(g.loci.size()), K = static_cast<int>(st.ones.size());
  double n = g.pools, nm = g.pools * g.m;
  const double *Q = st.Q.data(), *fo = st.fo.data();
  std::vector<double> r(q), u(q, 0.0), Vf(q, 0.0), one(q), aVa(K, 0.0);
  for (int a = 0; a < q; a++) r[a] = g.s1[a] - nm * fo[a];
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) u[a] += Q[at(a, c, q)] * r[c];
  std::vector<double> V;
  if (g.pools == 1) {
    double uf = 0.0;
    for (int a = 0; a < q; a++) uf += u[a] * fo[a];
    for (int a = 0; a < q; a++) Vf[a] = u[a] * uf / g.m;
    for (int k = 0; k < K; k++) {
      double ua = 0.0;
      for (int a : st.ones[k]) ua += u[a];
      aVa[k] = ua * ua / g.m;
    }
  } else {
    std::vector<double> R(static_cast<std::size_t>(q) * q), T(R.size(), 0.0), VA(static_cast<std::size_t>(q) * K);
    V.assign(R.size(), 0.0);
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++)
        R[at(a, c, q)] = g.s2[at(a, c, q)] - g.s1[a] * fo[c] - fo[a] * g.s1[c] + nm * fo[a] * fo[c];
    add_cross(R.data(), Q, q, q, T.data());  // R Q
    add_cross(T.data(), Q, q, q, V.data());  // Q R Q
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) Vf[a] += V[at(a, c, q)] * fo[c];
    std::vector<int> all(K);
    for (int k = 0; k < K; k++) all[k] = k;
    sum_rows(V.data(), q, st.ones, all, VA.data());
    for (int k = 0; k < K; k++)
      for (int a : st.ones[k]) aVa[k] += VA[at(a, k, K)];
  }
  for (int a = 0; a < q; a++) {
    double Gaa = -0.5 * (n * Q[at(a, a, q)] - (g.pools == 1 ? u[a] * u[a] / g.m : V[at(a, a, q)]));
    double Gf = -0.5 * (n * st.z[a] - Vf[a]);
    one[a] = u[a] + Gaa * st.s[a] - 2.0 * Gf;
  }
  for (int k = 0; k < K; k++) {
    double x = 0.0, aQa = 0.0;
    for (int a : st.ones[k]) {
      x += one[a];
      aQa += st.C[at(a, k, K)];
    }
    grad[k] += x - 0.5 * (n * aQa - aVa[k]);
  }
}

// l at p (ml.h's value) and, when g is not null, g = dl/dp from the groups'
// state at p; -infinity where a pool's covariance is not positive definite.
// g = dl/dp at p and the groups' state there; 0 where a pool's K is not
// positive definite.
int candidate_gradient(candidate_model &m, const double *p, double *g) {
  if (!prepare(m, p)) return 0;
  std::fill(g, g + m.K, 0.0);
  for (std::size_t t = 0; t < m.groups.size(); t++) group_gradient(m.groups[t], m.state[t], g);
  return 1;
}

double candidate_log_likelihood(candidate_model &m, const double *p, double *g) {
  candidate_moments(m, p);
  double l = moment_log_likelihood(m.groups, m.f.data(), m.P.data(), m.L, nullptr);
  if (g == nullptr || !(l > minus_infinity)) return l;
  return candidate_gradient(m, p, g) ? l : minus_infinity;
}

// One group's share of the information (long_window.h) among the
// candidates `use`, added to I, from the group's state. A is 0/1, so every
// product with it is a sum of rows (sum_rows, sum_columns).
POOLEDHAP_WIDE_VECTORS
void group_information(const ml_group &g, const candidate_model &m, const candidate_model::group_state &st,
                       const std::vector<int> &use, int observed, double *I) {
  int q = static_cast<int>(g.loci.size()), K = static_cast<int>(use.size()), all = m.K;
  const std::vector<double> &fo = st.fo, &s = st.s, &Q = st.Q, &z = st.z;
  double phi = st.phi;
  const std::vector<std::vector<int>> &ones = st.ones;  // by candidate, not by place in use
  // B = A - f 1^T; Y = Q B = Q A - z 1^T
  thread_local std::vector<double> B, Y, v, G, R2, R3, Y2, H, T;
  B.resize(static_cast<std::size_t>(q) * K);
  Y.resize(B.size());
  for (int a = 0; a < q; a++)
    for (int k = 0; k < K; k++) {
      B[at(a, k, K)] = -fo[a];
      Y[at(a, k, K)] = st.C[at(a, use[k], all)] - z[a];
    }
  for (int k = 0; k < K; k++)
    for (int a : ones[use[k]]) B[at(a, k, K)] += 1.0;
  v.assign(K, 0.0);
  for (int k = 0; k < K; k++) {
    for (int a : ones[use[k]]) v[k] += z[a];
    v[k] -= phi;
  }
  // G = B^T Y = A^T Y - 1 (f^T Y), and f^T Y_l = a_l^T z - phi = v_l;
  // symmetric, so the lower half mirrored
  int depths = !g.depth_w.empty();
  G.resize(static_cast<std::size_t>(K) * K);
  sum_columns(Y.data(), ones, use, G.data(), 1);
  for (int k = 0; k < K; k++)
    for (int l = 0; l <= k; l++) G[at(l, k, K)] = G[at(k, l, K)] -= v[l];
  if (depths) {
    // E = s o A: R2^T = A^T (s o (Y o Y - z^2)); R3 = A^T (S (Q o Q) S) A
    Y2.resize(static_cast<std::size_t>(q) * K);
    H.resize(static_cast<std::size_t>(q) * q);
    T.resize(static_cast<std::size_t>(q) * K);
    R2.resize(static_cast<std::size_t>(K) * K);
    R3.resize(R2.size());
    for (int a = 0; a < q; a++)
      for (int k = 0; k < K; k++) Y2[at(a, k, K)] = s[a] * (Y[at(a, k, K)] * Y[at(a, k, K)] - z[a] * z[a]);
    sum_columns(Y2.data(), ones, use, R2.data(), 0);
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) H[at(a, c, q)] = s[a] * s[c] * (Q[at(a, c, q)] * Q[at(a, c, q)]);
    sum_rows(H.data(), q, ones, use, T.data());
    sum_columns(T.data(), ones, use, R3.data(), 1);
  }
  thread_local std::vector<double> residual;  // the observed information's terms, K x K
  if (observed) residual_information(g, m, use, fo, s, Q, B, Y, z, G, v, phi, residual);
  for (int k = 0; k < K; k++)
    for (int l = 0; l <= k; l++) {
      double Gkl = G[at(k, l, K)];
      double mean = Gkl + v[k] + v[l] + phi;  // a_k^T Q a_l
      double cov = Gkl * Gkl - v[k] * v[k] - v[l] * v[l] + phi * phi;
      if (depths) cov += R2[at(k, l, K)] + R2[at(l, k, K)] + R3[at(k, l, K)];
      double share = g.pools * (g.m * mean + 0.5 * cov);
      if (observed) share = g.pools * (g.m * mean - 0.5 * cov) + residual[at(k, l, K)];
      I[at(k, l, K)] += share;
      if (l != k) I[at(l, k, K)] += share;
    }
}

// The information among the candidates `use` at the groups' state
// (prepare called before; 0 when it failed); all of them when use is null.
int information(const candidate_model &m, std::vector<double> &I, const std::vector<int> *use = nullptr,
                int observed = 0) {
  std::vector<int> all;
  if (use == nullptr) {
    for (int k = 0; k < m.K; k++) all.push_back(k);
    use = &all;
  }
  std::size_t n = use->size();
  I.assign(n * n, 0.0);
  for (std::size_t t = 0; t < m.groups.size(); t++) {
    if (!m.state[t].ok) return 0;
    group_information(m.groups[t], m, m.state[t], *use, observed, I.data());
  }
  return 1;
}

// The step on the free candidates: (I_FF + mu diag) d - nu 1 = g_F with
// sum d = 0. Returns 0 when the system cannot be solved.
// I covers the candidates `use`, of which `free` is a part.
int newton_step(const std::vector<double> &I, const std::vector<int> &use,
                const std::vector<double> &g, const std::vector<int> &free, double mu,
                std::vector<double> &d) {
  int n = static_cast<int>(free.size()), K = static_cast<int>(g.size());
  int stride = static_cast<int>(use.size());
  std::vector<int> row(n);  // where each free candidate sits in I
  for (int a = 0; a < n; a++) row[a] = static_cast<int>(std::find(use.begin(), use.end(), free[a]) - use.begin());
  std::vector<double> A(static_cast<std::size_t>(n) * n), gf(n), ones(n, 1.0), x(n), y(n);
  double top = 0.0;
  for (int a = 0; a < n; a++) top = std::max(top, I[at(row[a], row[a], stride)]);
  for (int a = 0; a < n; a++) {
    for (int c = 0; c < n; c++) A[at(a, c, n)] = I[at(row[a], row[c], stride)];
    A[at(a, a, n)] += mu * A[at(a, a, n)] + 1e-12 * (top + 1.0);
    gf[a] = g[free[a]];
  }
  if (!cholesky_factor(A.data(), n)) return 0;
  cholesky_solve(x.data(), A.data(), gf.data(), n);
  cholesky_solve(y.data(), A.data(), ones.data(), n);
  double sx = 0.0, sy = 0.0;
  for (int a = 0; a < n; a++) {
    sx += x[a];
    sy += y[a];
  }
  double nu = sx / sy;
  d.assign(K, 0.0);
  for (int a = 0; a < n; a++) d[free[a]] = x[a] - nu * y[a];
  return 1;
}

// The multiplier nu = sum_k p_k g_k and the largest violation of the
// optimum's conditions on the simplex: |g_k - nu| where p_k > 0, and
// g_k - nu where p_k = 0 (a candidate that would gain); the most gaining
// zero in `entering` (-1 none).
double optimality(const std::vector<double> &p, const std::vector<double> &g, double scale,
                  int &entering) {
  double nu = 0.0, worst = 0.0, best_gain = 0.0;
  int K = static_cast<int>(p.size());
  for (int k = 0; k < K; k++) nu += p[k] * g[k];
  entering = -1;
  for (int k = 0; k < K; k++) {
    double r = (g[k] - nu) / scale;
    if (p[k] > 0.0) {
      worst = std::max(worst, std::fabs(r));
    } else if (r > 0.0) {
      worst = std::max(worst, r);
      if (r > best_gain) best_gain = r, entering = k;
    }
  }
  return worst;
}

void maximise(candidate_model &m, std::vector<double> &p, double tolerance, long_fit &out) {
  int K = m.K;
  double scale = m.pools > 0.0 ? m.pools : 1.0;
  std::vector<double> g(K), I, d, trial(K);
  double l = candidate_log_likelihood(m, p.data(), g.data()), mu = 0.0;
  out.stop = ml_cap;
  long long it = 0;
  for (; it < long_settings.most_iterations; it++) {
    int entering;
    double worst = optimality(p, g, scale, entering);
    out.largest_gradient = worst;
    if (worst <= tolerance) {
      out.stop = ml_converged;
      break;
    }
    std::vector<int> free;
    for (int k = 0; k < K; k++)
      if (p[k] > 0.0 || k == entering) free.push_back(k);
    // near the maximum the observed information of the free candidates
    // alone (the zeros stay out); the expected one before, and where the
    // observed is not positive definite
    std::vector<int> use = free;
    int solved = worst < long_settings.observed_below && information(m, I, &use, 1) &&
                 newton_step(I, use, g, free, mu, d);
    if (!solved) {
      if (!information(m, I, &use)) {
        out.stop = ml_stalled;
        break;
      }
      solved = newton_step(I, use, g, free, mu, d);
    }
    // a zero the step would push below 0 stays out
    while (solved && entering >= 0 && d[entering] < 0.0) {
      free.erase(std::find(free.begin(), free.end(), entering));
      entering = -1;
      solved = newton_step(I, use, g, free, mu, d);
    }
    if (!solved) {
      out.stop = ml_stalled;
      break;
    }
    // the projected search: p + alpha d with negative entries set to 0,
    // accepted when l rises by 1e-4 of the slope along the actual move
    double slope = 0.0;
    for (int k = 0; k < K; k++) slope += g[k] * d[k];
    int accepted = 0;
    double alpha = 1.0, ln = l;
    for (int t = 0; t < 50 && slope > 0.0; t++, alpha *= 0.5) {
      double total = 0.0, moved = 0.0;
      for (int k = 0; k < K; k++) total += trial[k] = std::max(0.0, p[k] + alpha * d[k]);
      for (int k = 0; k < K; k++) {
        trial[k] /= total;
        moved += g[k] * (trial[k] - p[k]);
      }
      if (!(moved > 0.0)) continue;
      ln = candidate_log_likelihood(m, trial.data(), nullptr);
      if (ln >= l + 1e-4 * moved) {
        accepted = 1;
        break;
      }
    }
    if (!accepted) {
      if (mu >= 1e6) {
        out.stop = ml_stalled;
        break;
      }
      mu = mu == 0.0 ? 1e-3 : mu * 10.0;
      continue;
    }
    mu = alpha >= 1.0 ? mu * 0.1 : mu;
    if (mu < 1e-6) mu = 0.0;
    p = trial;
    l = ln;  // the value at the accepted point, computed by the search
    if (!candidate_gradient(m, p.data(), g.data())) {
      out.stop = ml_stalled;
      it++;
      break;
    }
  }
  out.iterations = it;
  out.p = p;
  out.log_likelihood = l;
}

// Cov(p) on the simplex: in the free coordinates p_1..p_K-1 (p_K = 1 -
// their sum, C = [I; -1^T]), Cov = C (C^T I C)^+ C^T.
void candidate_covariance(candidate_model &m, long_fit &out, int positive) {
  int K = m.K, n = K - 1;
  std::vector<double> I;
  out.cov.assign(static_cast<std::size_t>(K) * K, 0.0);
  out.se.assign(K, 0.0);
  if (!positive || !information(m, I)) {
    std::fill(out.cov.begin(), out.cov.end(), std::numeric_limits<double>::quiet_NaN());
    std::fill(out.se.begin(), out.se.end(), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  if (n == 0) return;  // one candidate: its frequency is 1 whatever the data
  std::vector<double> S(static_cast<std::size_t>(n) * n), reduced(static_cast<std::size_t>(n) * n, 0.0);
  for (int a = 0; a < n; a++)
    for (int c = 0; c < n; c++)
      S[at(a, c, n)] = I[at(a, c, K)] - I[at(a, n, K)] - I[at(n, c, K)] + I[at(n, n, K)];
  std::vector<double> values, vectors;
  symmetric_eigen(S, n, values, vectors);
  double top = 0.0;
  for (double v : values) top = std::max(top, v);
  for (int e = 0; e < n; e++) {
    if (!(values[e] > 1e-12 * top)) continue;
    for (int a = 0; a < n; a++)
      for (int c = 0; c < n; c++)
        reduced[at(a, c, n)] += vectors[at(a, e, n)] * vectors[at(c, e, n)] / values[e];
  }
  // back to all K: the last frequency moves against the sum of the others
  std::vector<double> row(n, 0.0);
  double all = 0.0;
  for (int a = 0; a < n; a++) {
    for (int c = 0; c < n; c++) {
      out.cov[at(a, c, K)] = reduced[at(a, c, n)];
      row[a] += reduced[at(a, c, n)];
    }
    all += row[a];
  }
  for (int a = 0; a < n; a++) out.cov[at(a, n, K)] = out.cov[at(n, a, K)] = -row[a];
  out.cov[at(n, n, K)] = all;
  for (int k = 0; k < K; k++) out.se[k] = std::sqrt(std::max(out.cov[at(k, k, K)], 0.0));
}

}  // namespace

double candidate_group_log_likelihood(const std::vector<ml_group> &groups, int L,
                                      const std::vector<std::uint64_t> &haplotypes,
                                      const double *p, double *g) {
  candidate_model m;
  set_up(m, groups, L, haplotypes);
  return candidate_log_likelihood(m, p, g);
}

void candidate_information(const std::vector<ml_group> &groups, int L,
                           const std::vector<std::uint64_t> &haplotypes, const double *p,
                           std::vector<double> &I, int observed) {
  candidate_model m;
  set_up(m, groups, L, haplotypes);
  if (!prepare(m, p) || !information(m, I, nullptr, observed)) I.assign(I.size(), std::numeric_limits<double>::quiet_NaN());
}

void fit_candidates(const pool_data &data, const std::vector<std::uint64_t> &haplotypes,
                    const double *start, int standard_errors, long_fit &out, double tolerance) {
  candidate_model m;
  set_up(m, sufficient_statistics(data), data.L, haplotypes);
  int K = m.K;
  std::vector<double> p(K, 1.0 / K);
  if (start != nullptr) p.assign(start, start + K);
  maximise(m, p, tolerance, out);
  int positive = prepare(m, out.p.data());
  out.f = m.f;
  out.P = m.P;
  out.se.clear();
  out.cov.clear();
  if (!standard_errors) return;
  if (m.groups.empty()) {
    out.se.assign(K, std::numeric_limits<double>::quiet_NaN());
    out.cov.assign(static_cast<std::size_t>(K) * K, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  candidate_covariance(m, out, positive);
}

double long_linear_se(const std::vector<double> &cov, const double *g, int K) {
  double var = 0.0;
  for (int a = 0; a < K; a++)
    for (int c = 0; c < K; c++) var += g[a] * g[c] * cov[at(a, c, K)];
  return var != var ? var : std::sqrt(std::max(var, 0.0));
}
