// The approximate log-likelihood as a function of the moments (f, P), from
// the data's sufficient statistics, and its gradient.
#include <algorithm>
#include <cmath>
#include <limits>

#include "../linalg/cholesky.h"
#include "linalg.h"
#include "ml.h"

namespace {

int is_missing(double x) { return x != x; }

// The observed loci of pool i, ascending.
std::vector<int> observed_loci(const pool_data &data, int i) {
  std::vector<int> loci;
  for (int j = 0; j < data.L; j++)
    if (!is_missing(data.count[static_cast<std::size_t>(i) * data.L + j])) loci.push_back(j);
  return loci;
}

// The group a pool without depths joins: same loci, same size; -1 for a new one.
int matching_group(const std::vector<ml_group> &groups, const std::vector<int> &loci, double m) {
  for (std::size_t g = 0; g < groups.size(); g++)
    if (groups[g].depth_w.empty() && groups[g].m == m && groups[g].loci == loci)
      return static_cast<int>(g);
  return -1;
}

// log det of the lower factor's square, 2 sum log l_aa: one log of the
// product while it stays far inside the range of a double.
double factor_log_det(const double *diag, int q, int stride) {
  double product = 1.0;
  for (int a = 0; a < q; a++) product = product * diag[a * stride];
  if (product > 1e-280 && product < 1e280) return 2.0 * std::log(product);
  double s = 0.0;
  for (int a = 0; a < q; a++) s = s + std::log(diag[a * stride]);
  return 2.0 * s;
}

// The per-pool algebra after K's factor, once over the lane type (one
// group: one_double; four one-pool groups side by side: pool_lanes_of):
// u = Q r.
template <class Lane>
__attribute__((always_inline)) inline void residual_weights(typename Lane::type *u,
                                                            const typename Lane::type *Q,
                                                            const typename Lane::type *r, int q) {
  typedef typename Lane::type T;
  for (int a = 0; a < q; a++) {
    T s = {};
    for (int c = 0; c < q; c++) s = s + Q[a * q + c] * r[c];
    u[a] = s;
  }
}

// V = u u^T / m, the one pool's R = r r^T / m carried through Q.
template <class Lane>
__attribute__((always_inline)) inline void one_pool_V(typename Lane::type *V,
                                                      const typename Lane::type *u,
                                                      const typename Lane::type &m, int q) {
  for (int a = 0; a < q; a++)
    for (int c = 0; c < q; c++) V[a * q + c] = u[a] * u[c] / m;
}

// G = dl/dK = -1/2 (pools Q - V).
template <class Lane>
__attribute__((always_inline)) inline void score_of_K(typename Lane::type *G,
                                                      const typename Lane::type *Q,
                                                      const typename Lane::type *V,
                                                      const typename Lane::type &pools, int q) {
  for (std::size_t e = 0; e < static_cast<std::size_t>(q) * q; e++)
    G[e] = -0.5 * (pools * Q[e] - V[e]);
}

// The quantities of one group at (f, P): K (factored in place), and for the
// derivatives Q = K^-1, u = K^-1 (S1 - n_g m f), V = K^-1 R K^-1 and
// G = dl/dK = -1/2 (n_g Q - V). A group of one pool has R = r r^T / m of
// rank one: its trace is |l^-1 r|^2 / m and V = w w^T / m with w = K^-1 r.
struct group_work {
  int q = 0;
  std::vector<double> K, Q, V, G, fo, u, r, column, depth_slope;
  // the shares, the Hessian's bilinear forms and feature lists
  std::vector<double> dw, grad, h, alpha, Qf, Vf, BQ, BV, Bu;
  std::vector<int> fx, fy, allele, global;
};

void size_work(group_work &w, int q) {
  std::size_t qq = static_cast<std::size_t>(q) * q;
  w.q = q;
  w.K.resize(qq);
  w.Q.resize(qq);
  w.V.resize(qq);
  w.G.resize(qq);
  w.fo.resize(q);
  w.u.resize(q);
  w.r.resize(q);
  w.column.resize(q);
  w.depth_slope.resize(q);
}

// The group's share of l; with derivatives set, also Q, u, V and G.
double group_value(const ml_group &g, const double *f, const double *P, int L, int derivatives,
                   group_work &w) {
  int q = static_cast<int>(g.loci.size());
  size_work(w, q);
  double *K = w.K.data(), *fo = w.fo.data(), *r = w.r.data();
  const int *loci = g.loci.data();
  double Sm = g.pools * g.m, ridge = 1.0 / (12.0 * g.m);
  for (int a = 0; a < q; a++) {
    fo[a] = f[loci[a]];
    r[a] = g.s1[a] - Sm * fo[a];  // the residuals' sum over the pools
  }
  for (int a = 0; a < q; a++) {
    const double *Prow = P + static_cast<std::size_t>(loci[a]) * L;
    for (int c = 0; c < q; c++) K[a * q + c] = Prow[loci[c]] - fo[a] * fo[c];
    double extra = ridge;
    w.depth_slope[a] = 0.0;
    if (!g.depth_w.empty()) {
      // the read-depth variance m f (1 - f) / d and its slope in f
      extra = extra + g.depth_w[a] * (fo[a] * (1.0 - fo[a]));
      w.depth_slope[a] = g.depth_w[a] * (1.0 - 2.0 * fo[a]);
    }
    K[a * q + a] = K[a * q + a] + extra;
  }
  if (!cholesky_factor(K, q)) return -std::numeric_limits<double>::infinity();
  double log_det = factor_log_det(K, q, q + 1);
  double value;
  if (g.pools == 1) {
    // z = l^-1 r by forward substitution; the trace is |z|^2 / m
    double *z = w.column.data(), zz = 0.0;
    cholesky_forward_of<one_double>(z, K, r, q);
    for (int a = 0; a < q; a++) zz = zz + z[a] * z[a];
    value = -0.5 * (log_det + g.log_m_sum + zz / g.m);
  } else {
    value = 0.0;  // the trace needs Q: below
  }
  if (!derivatives && g.pools == 1) return value;
  double *Q = w.Q.data(), *V = w.V.data(), *G = w.G.data(), *u = w.u.data();
  cholesky_inverse(Q, K, q, w.column.data());
  residual_weights<one_double>(u, Q, r, q);
  if (g.pools == 1) {
    one_pool_V<one_double>(V, u, g.m, q);
  } else {
    // R = S2 - S1 f^T - f S1^T + n_g m f f^T; the trace tr(Q R); V = Q R Q
    std::vector<double> &R = w.G;  // G is filled last
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++)
        R[a * q + c] = g.s2[a * q + c] - g.s1[a] * fo[c] - fo[a] * g.s1[c] + Sm * fo[a] * fo[c];
    double trace = 0.0;
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) trace = trace + Q[a * q + c] * R[c * q + a];
    value = -0.5 * (g.pools * log_det + g.log_m_sum + trace);
    if (!derivatives) return value;
    std::vector<double> &T = w.K;  // the factor is no longer needed: Q R
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) {
        double s = 0.0;
        for (int k = 0; k < q; k++) s = s + Q[a * q + k] * R[k * q + c];
        T[a * q + c] = s;
      }
    for (int a = 0; a < q; a++)
      for (int c = 0; c < q; c++) {
        double s = 0.0;
        for (int k = 0; k < q; k++) s = s + T[a * q + k] * Q[k * q + c];
        V[a * q + c] = s;
      }
  }
  score_of_K<one_double>(G, Q, V, g.pools, q);
  return value;
}

// The group's features: basis indices x, y (of e_0..e_q-1, z_0..z_q-1
// below); the allele (local) or -1; the global feature.
void share_features(int q, const int *loci, int L, std::vector<int> &fx, std::vector<int> &fy,
                    std::vector<int> &allele, std::vector<int> &global) {
  int Mg = q * (q + 1) / 2;
  fx.resize(Mg);
  fy.resize(Mg);
  allele.resize(Mg);
  global.resize(Mg);
  int t = 0;
  for (int a = 0; a < q; a++) {
    fx[t] = a;
    fy[t] = q + a;
    allele[t] = a;
    global[t++] = loci[a];
  }
  for (int c = 1; c < q; c++)
    for (int a = 0; a < c; a++) {
      fx[t] = a;
      fy[t] = c;
      allele[t] = -1;
      global[t++] = L + pair_feature(loci[a], loci[c]);
    }
}

// What the derivatives of one group need once K is inverted, over the lane
// type T = Lane::type: double for one group (one_lane), lane_vec for
// pool_lanes groups side by side (pool_lanes_of),
// each lane doing the double code's operations in its order (one source for
// both, so the lanes are the groups one by one to the last bit).
struct one_lane {
  typedef double type;
};

template <class Lane>
struct share_inputs {
  typedef typename Lane::type T;
  int q = 0;
  const T *Q = nullptr, *V = nullptr, *G = nullptr, *u = nullptr;
  const T *slope = nullptr;  // (1 - 2 f_a) m / d_a, 0 without depths
  const T *dw = nullptr;     // m / d_a, 0 without depths
  const double *fo = nullptr;
  T pools = {}, Sm = {};     // the group's pools and pools times m
};

// The group's share of b = dl/d(f, P), alleles then pairs in the group's
// feature order. Feature f_a moves K by (1 + depth slope) E_aa - e_a f^T -
// f e_a^T (P_aa is f_a) and the residuals by -m e_a per pool; pair (a, c)
// moves K by E_ac + E_ca.
// Inlined where called, so that the lanes' copy takes its caller's vector
// width.
template <class Lane>
__attribute__((always_inline)) inline void gradient_shares(const share_inputs<Lane> &in, typename Lane::type *grad) {
  typedef typename Lane::type T;
  int q = in.q;
  const T *G = in.G;
  for (int a = 0; a < q; a++) {
    T Gf = {};
    for (int c = 0; c < q; c++) Gf = Gf + G[a * q + c] * in.fo[c];
    T Gaa = G[a * q + a];
    T d = in.u[a] + Gaa - 2.0 * Gf;
    grad[a] = d + Gaa * in.slope[a];
  }
  int t = q;
  for (int c = 1; c < q; c++)
    for (int a = 0; a < c; a++) grad[t++] = 2.0 * G[c * q + a];
}

// Scratch of hessian_shares: q, q, q, n x n, n x n, n entries (n = 2q).
template <class Lane>
struct share_scratch {
  typename Lane::type *alpha, *Qf, *Vf, *BQ, *BV, *Bu;
};

// The group's share of A = d^2 l / d(f, P)^2, feature pairs i >= j in the
// group's order. Every feature's dK is x y^T + y x^T with x = e_a and
// y = e_c (pair a, c) or y = z_a = (1 + depth slope_a) / 2 e_a - f (allele
// a). Per pool,
//   d^2 l = -1/2 tr(Q K_tp) + w^T K_tp w / (2m) + 1/2 tr(Q K_t Q K_p)
//           - r_t^T Q r_p / m + (r_t^T Q K_p w + r_p^T Q K_t w) / m
//           - w^T K_p Q K_t w / m,
// summed over the pools with u and V; K_tp (alleles only) is
// -(E_ac + E_ca) and -(2 + 2 w_a) E_aa, w_a = m / d_a.
template <class Lane>
__attribute__((always_inline)) inline void hessian_shares(const share_inputs<Lane> &in, const int *fx, const int *fy, const int *allele,
                    share_scratch<Lane> sc, typename Lane::type *out) {
  typedef typename Lane::type T;
  int q = in.q, n = 2 * q, Mg = q * (q + 1) / 2;
  const T *Q = in.Q, *V = in.V, *G = in.G, *u = in.u, *dw = in.dw;
  const double *fo = in.fo;
  T *alpha = sc.alpha, *Qf = sc.Qf, *Vf = sc.Vf, *BQ = sc.BQ, *BV = sc.BV, *Bu = sc.Bu;
  // Bilinear forms of the basis e_0..e_q-1, z_0..z_q-1 under Q and V, and
  // the basis against u.
  T fQf = {}, fVf = {}, fu = {};
  for (int a = 0; a < q; a++) {
    alpha[a] = 0.5 * (1.0 + in.slope[a]);
    T sq = {}, sv = {};
    for (int c = 0; c < q; c++) {
      sq = sq + Q[a * q + c] * fo[c];
      sv = sv + V[a * q + c] * fo[c];
    }
    Qf[a] = sq;
    Vf[a] = sv;
  }
  for (int a = 0; a < q; a++) {
    fQf = fQf + fo[a] * Qf[a];
    fVf = fVf + fo[a] * Vf[a];
    fu = fu + fo[a] * u[a];
  }
  for (int a = 0; a < q; a++) {
    Bu[a] = u[a];
    Bu[q + a] = alpha[a] * u[a] - fu;
    for (int c = 0; c < q; c++) {
      T qa = Q[a * q + c], va = V[a * q + c];
      BQ[a * n + c] = qa;
      BV[a * n + c] = va;
      BQ[a * n + q + c] = BQ[(q + c) * n + a] = alpha[c] * qa - Qf[a];
      BV[a * n + q + c] = BV[(q + c) * n + a] = alpha[c] * va - Vf[a];
      BQ[(q + a) * n + q + c] = alpha[a] * alpha[c] * qa - alpha[a] * Qf[a] - alpha[c] * Qf[c] + fQf;
      BV[(q + a) * n + q + c] = alpha[a] * alpha[c] * va - alpha[a] * Vf[a] - alpha[c] * Vf[c] + fVf;
    }
  }
  T pools = in.pools, Sm = in.Sm;
  for (int i = 0; i < Mg; i++) {
    int x = fx[i], y = fy[i];
    for (int j = 0; j <= i; j++) {
      int s = fx[j], v = fy[j];
      T h = pools * (BQ[x * n + s] * BQ[y * n + v] + BQ[x * n + v] * BQ[y * n + s]);
      h = h - (BQ[v * n + x] * BV[y * n + s] + BQ[v * n + y] * BV[x * n + s] +
               BQ[s * n + x] * BV[y * n + v] + BQ[s * n + y] * BV[x * n + v]);
      if (allele[i] >= 0) {
        int a = allele[i];
        h = h - (BQ[a * n + s] * Bu[v] + BQ[a * n + v] * Bu[s]);
      }
      if (allele[j] >= 0) {
        int c = allele[j];
        h = h - (BQ[c * n + x] * Bu[y] + BQ[c * n + y] * Bu[x]);
      }
      if (allele[i] >= 0 && allele[j] >= 0) {
        int a = allele[i], c = allele[j];
        h = h - Sm * Q[a * q + c];
        if (a == c)
          h = h - (2.0 + 2.0 * dw[a]) * G[a * q + a];
        else
          h = h - 2.0 * G[a * q + c];
      }
      *out++ = h;
    }
  }
}

// One group's inputs to the shares, from its work.
share_inputs<one_lane> group_inputs(const ml_group &g, group_work &w) {
  int q = w.q;
  w.dw.resize(q);
  for (int a = 0; a < q; a++) w.dw[a] = g.depth_w.empty() ? 0.0 : g.depth_w[a];
  share_inputs<one_lane> in;
  in.q = q;
  in.Q = w.Q.data();
  in.V = w.V.data();
  in.G = w.G.data();
  in.u = w.u.data();
  in.slope = w.depth_slope.data();
  in.dw = w.dw.data();
  in.fo = w.fo.data();
  in.pools = g.pools;
  in.Sm = g.pools * g.m;
  return in;
}

// The group's shares added into b and, when A is not null, A (lower half).
void add_group_shares(const ml_group &g, group_work &w, int L, int M, double *b, double *A) {
  int q = w.q, Mg = q * (q + 1) / 2;
  share_inputs<one_lane> in = group_inputs(g, w);
  share_features(q, g.loci.data(), L, w.fx, w.fy, w.allele, w.global);
  w.grad.resize(Mg);
  gradient_shares(in, w.grad.data());
  for (int t = 0; t < Mg; t++) b[w.global[t]] += w.grad[t];
  if (A == nullptr) return;
  int n = 2 * q;
  w.alpha.resize(q);
  w.Qf.resize(q);
  w.Vf.resize(q);
  w.BQ.resize(static_cast<std::size_t>(n) * n);
  w.BV.resize(static_cast<std::size_t>(n) * n);
  w.Bu.resize(n);
  w.h.resize(static_cast<std::size_t>(Mg) * (Mg + 1) / 2);
  share_scratch<one_lane> sc = {w.alpha.data(), w.Qf.data(), w.Vf.data(), w.BQ.data(), w.BV.data(), w.Bu.data()};
  hessian_shares(in, w.fx.data(), w.fy.data(), w.allele.data(), sc, w.h.data());
  const double *h = w.h.data();
  for (int i = 0; i < Mg; i++)
    for (int j = 0; j <= i; j++, h++)
      A[static_cast<std::size_t>(w.global[i]) * M + w.global[j]] += *h;  // mirrored at the end
}

// With read depths every pool is a group of its own, and the pools of one
// window share their loci: pool_lanes such groups run side by side in
// vector lanes, each lane doing the operations of the code above in its
// order, and their shares are added in the groups' order, so that every sum
// is the one the group-by-group code makes, to the last bit.
constexpr int pool_lanes = 4;
// Aligned as a double and read through tables of doubles, pool_lanes
// entries an element.
typedef double lane_vec
    __attribute__((vector_size(pool_lanes * sizeof(double)), aligned(sizeof(double)), may_alias));

// Room for n elements of pool_lanes lanes.
lane_vec *lanes_of(std::vector<double> &x, std::size_t n) {
  x.resize(n * pool_lanes);
  return reinterpret_cast<lane_vec *>(x.data());
}
const lane_vec *lanes_of(const std::vector<double> &x) {
  return reinterpret_cast<const lane_vec *>(x.data());
}
// The lane type of the shares' template for the lanes (a member typedef
// keeps lane_vec's alignment and aliasing, which a template argument drops).
struct pool_lanes_of {
  typedef lane_vec type;
  __attribute__((always_inline)) static int root(lane_vec &d) {
    int ok = 1;
    for (int l = 0; l < pool_lanes; l++) {
      if (!(d[l] > 0.0)) ok = 0;
      d[l] = std::sqrt(d[l]);
    }
    return ok;
  }
};

struct lane_work {
  int q = 0;
  std::vector<double> K, Q, V, G, u, r, column, depth_slope, depth_w, alpha, Qf, Vf, BQ, BV, Bu,
      grad, h;  // pool_lanes entries an element
  std::vector<double> fo, diag;
  std::vector<int> fx, fy, allele, global;
  double value[pool_lanes];
  int failed = 0;
};

// Whether group o joins a block of lanes led by group g.
int same_lanes(const ml_group &g, const ml_group &o) {
  return o.pools == 1 && o.depth_w.empty() == g.depth_w.empty() && o.loci == g.loci;
}

// The shares of up to pool_lanes groups of one pool each with the same
// loci (the last one repeated in the lanes beyond count): their values,
// gradients (alleles, then pairs, in the group's feature order) and
// Hessian entries (feature pairs i >= j), per lane.
POOLEDHAP_WIDE_VECTORS
void lane_shares(const ml_group *const *gs, int count, const double *f, const double *P, int L,
                 int derivatives, int hessian, lane_work &w) {
  const ml_group &g0 = *gs[0];
  int q = static_cast<int>(g0.loci.size()), n = 2 * q, Mg = q * (q + 1) / 2;
  std::size_t qq = static_cast<std::size_t>(q) * q;
  w.q = q;
  lane_vec *K = lanes_of(w.K, qq), *Q = lanes_of(w.Q, qq), *V = lanes_of(w.V, qq);
  lane_vec *G = lanes_of(w.G, qq), *u = lanes_of(w.u, q), *r = lanes_of(w.r, q);
  lane_vec *column = lanes_of(w.column, q), *slope = lanes_of(w.depth_slope, q);
  lane_vec *dw = lanes_of(w.depth_w, q), *grad = lanes_of(w.grad, Mg);
  w.fo.resize(q);
  w.diag.resize(q);
  double *fo = w.fo.data();
  const int *loci = g0.loci.data();
  int depths = !g0.depth_w.empty();
  lane_vec m, Sm, ridge, log_m_sum, pools;
  for (int l = 0; l < pool_lanes; l++) {
    const ml_group &g = *gs[std::min(l, count - 1)];
    m[l] = g.m;
    Sm[l] = g.pools * g.m;
    ridge[l] = 1.0 / (12.0 * g.m);
    log_m_sum[l] = g.log_m_sum;
    pools[l] = g.pools;
    for (int a = 0; a < q; a++) {
      r[a][l] = g.s1[a];
      dw[a][l] = depths ? g.depth_w[a] : 0.0;
    }
  }
  for (int a = 0; a < q; a++) {
    fo[a] = f[loci[a]];
    r[a] = r[a] - Sm * fo[a];
  }
  for (int a = 0; a < q; a++) {
    const double *Prow = P + static_cast<std::size_t>(loci[a]) * L;
    for (int c = 0; c < q; c++) {
      double base = Prow[loci[c]] - fo[a] * fo[c];
      for (int l = 0; l < pool_lanes; l++) K[a * q + c][l] = base;
    }
    lane_vec extra = ridge;
    slope[a] = (lane_vec){};
    if (depths) {
      extra = extra + dw[a] * (fo[a] * (1.0 - fo[a]));
      slope[a] = dw[a] * (1.0 - 2.0 * fo[a]);
    }
    K[a * q + a] = K[a * q + a] + extra;
  }
  // Cholesky factor in place; a lane whose K is not positive definite fails
  // the whole evaluation, as one group does.
  w.failed = !cholesky_factor_of<pool_lanes_of>(K, q);
  if (w.failed) return;
  // z = l^-1 r; the trace is |z|^2 / m
  lane_vec zz = {};
  cholesky_forward_of<pool_lanes_of>(column, K, r, q);
  for (int a = 0; a < q; a++) zz = zz + column[a] * column[a];
  for (int l = 0; l < pool_lanes; l++) {
    for (int a = 0; a < q; a++) w.diag[a] = K[a * q + a][l];
    double log_det = factor_log_det(w.diag.data(), q, 1);
    w.value[l] = -0.5 * (log_det + log_m_sum[l] + zz[l] / m[l]);
  }
  if (!derivatives) return;
  cholesky_inverse_of<pool_lanes_of>(Q, K, q, column);  // Q = K^-1
  residual_weights<pool_lanes_of>(u, Q, r, q);
  one_pool_V<pool_lanes_of>(V, u, m, q);
  score_of_K<pool_lanes_of>(G, Q, V, pools, q);
  share_inputs<pool_lanes_of> in;
  in.q = q;
  in.Q = Q;
  in.V = V;
  in.G = G;
  in.u = u;
  in.slope = slope;
  in.dw = dw;
  in.fo = fo;
  in.pools = pools;
  in.Sm = Sm;
  gradient_shares(in, grad);
  if (!hessian) return;
  share_features(q, loci, L, w.fx, w.fy, w.allele, w.global);
  share_scratch<pool_lanes_of> sc = {lanes_of(w.alpha, q), lanes_of(w.Qf, q), lanes_of(w.Vf, q),
                                lanes_of(w.BQ, static_cast<std::size_t>(n) * n),
                                lanes_of(w.BV, static_cast<std::size_t>(n) * n), lanes_of(w.Bu, n)};
  hessian_shares(in, w.fx.data(), w.fy.data(), w.allele.data(), sc,
                 lanes_of(w.h, static_cast<std::size_t>(Mg) * (Mg + 1) / 2));
}

// The block's shares added in the groups' order: each entry of l, b and A
// gets one share per group, so entry by entry, lane after lane, is the
// order of adding group after group.
void add_lane_shares(const lane_work &w, int count, int L, int M, const int *loci, double &total,
                     double *b, double *A) {
  int q = w.q, Mg = q * (q + 1) / 2;
  for (int l = 0; l < count; l++) total = total + w.value[l];
  if (b != nullptr) {
    const lane_vec *grad = lanes_of(w.grad);
    int t = 0;
    for (int a = 0; a < q; a++, t++)
      for (int l = 0; l < count; l++) b[loci[a]] += grad[t][l];
    for (int c = 1; c < q; c++)
      for (int a = 0; a < c; a++, t++)
        for (int l = 0; l < count; l++) b[L + pair_feature(loci[a], loci[c])] += grad[t][l];
  }
  if (A == nullptr) return;
  const lane_vec *h = lanes_of(w.h);
  for (int i = 0; i < Mg; i++)
    for (int j = 0; j <= i; j++, h++) {
      std::size_t gi = w.global[i], gj = w.global[j];
      double x = A[gi * M + gj];
      for (int l = 0; l < count; l++) x += (*h)[l];
      A[gi * M + gj] = x;  // the lower half: mirrored at the end
    }
}

}  // namespace

std::vector<ml_group> sufficient_statistics(const pool_data &data) {
  std::vector<ml_group> groups;
  int L = data.L;
  for (int i = 0; i < data.N; i++) {
    std::vector<int> loci = observed_loci(data, i);
    if (loci.empty()) continue;
    int q = static_cast<int>(loci.size());
    double m = 2.0 * data.pool_size[i];
    const double *y = &data.count[static_cast<std::size_t>(i) * L];
    int has_depth = !data.depth.empty();
    int g = has_depth ? -1 : matching_group(groups, loci, m);
    if (g < 0) {
      ml_group fresh;
      fresh.loci = loci;
      fresh.m = m;
      fresh.s1.assign(q, 0.0);
      fresh.s2.assign(static_cast<std::size_t>(q) * q, 0.0);
      if (has_depth) {
        const double *d = &data.depth[static_cast<std::size_t>(i) * L];
        for (int a = 0; a < q; a++) fresh.depth_w.push_back(d[loci[a]] > 0.0 ? m / d[loci[a]] : 0.0);
      }
      groups.push_back(fresh);
      g = static_cast<int>(groups.size()) - 1;
    }
    ml_group &group = groups[g];
    group.pools++;
    group.log_m_sum = group.log_m_sum + q * std::log(m);
    for (int a = 0; a < q; a++) {
      group.s1[a] = group.s1[a] + y[loci[a]];
      for (int c = 0; c < q; c++)
        group.s2[a * q + c] = group.s2[a * q + c] + y[loci[a]] * y[loci[c]] / m;
    }
  }
  return groups;
}

double moment_log_likelihood(const std::vector<ml_group> &groups, const double *f,
                             const double *P, int L, double *b, double *hessian) {
  int M = feature_count(L);
  if (b != nullptr)
    for (int m = 0; m < M; m++) b[m] = 0.0;
  if (hessian != nullptr)
    for (std::size_t e = 0; e < static_cast<std::size_t>(M) * M; e++) hessian[e] = 0.0;
  thread_local group_work work;
  thread_local lane_work lanes;
  double total = 0.0;
  std::size_t count = groups.size();
  for (std::size_t gi = 0; gi < count;) {
    const ml_group &g = groups[gi];
    int block = 0;
    if (g.pools == 1)
      while (block < pool_lanes && gi + block < count && same_lanes(g, groups[gi + block])) block++;
    if (block >= 2) {
      const ml_group *gs[pool_lanes];
      for (int l = 0; l < block; l++) gs[l] = &groups[gi + l];
      lane_shares(gs, block, f, P, L, b != nullptr, hessian != nullptr, lanes);
      if (lanes.failed) return -std::numeric_limits<double>::infinity();
      add_lane_shares(lanes, block, L, M, g.loci.data(), total, b, hessian);
      gi += block;
      continue;
    }
    gi++;
    double value = group_value(g, f, P, L, b != nullptr, work);
    if (value == -std::numeric_limits<double>::infinity()) return value;
    total = total + value;
    if (b != nullptr) add_group_shares(g, work, L, M, b, hessian);
  }
  // The groups' features run in ascending order, so every share went to the
  // lower half; the upper one would have had the same sums.
  if (hessian != nullptr)
    for (int i = 0; i < M; i++)
      for (int j = 0; j < i; j++)
        hessian[static_cast<std::size_t>(j) * M + i] = hessian[static_cast<std::size_t>(i) * M + j];
  return total;
}

void moments_to_fP(double *f, double *P, const double *mu, int L) {
  for (int j = 0; j < L; j++) {
    f[j] = mu[j];
    P[static_cast<std::size_t>(j) * L + j] = mu[j];
  }
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++)
      P[static_cast<std::size_t>(j) * L + k] = P[static_cast<std::size_t>(k) * L + j] =
          mu[L + pair_feature(j, k)];
}

double ml_se_D(const double *cov, const double *f, int L, int a, int b) {
  int M = feature_count(L);
  int at[3] = {a, b, L + pair_feature(std::min(a, b), std::max(a, b))};
  double v[3] = {-f[b], -f[a], 1.0};
  double var = 0.0;
  for (int x = 0; x < 3; x++)
    for (int y = 0; y < 3; y++)
      var = var + v[x] * v[y] * cov[static_cast<std::size_t>(at[x]) * M + at[y]];
  return var != var ? var : std::sqrt(std::fmax(var, 0.0));
}

std::vector<double> observed_allele_means(const pool_data &data) {
  std::vector<double> sum(data.L, 0.0), copies(data.L, 0.0);
  for (int i = 0; i < data.N; i++)
    for (int j = 0; j < data.L; j++) {
      double y = data.count[static_cast<std::size_t>(i) * data.L + j];
      if (is_missing(y)) continue;
      sum[j] = sum[j] + y;
      copies[j] = copies[j] + 2.0 * data.pool_size[i];
    }
  std::vector<double> mean(data.L);
  for (int j = 0; j < data.L; j++)
    mean[j] = copies[j] > 0.0 ? sum[j] / copies[j] : std::numeric_limits<double>::quiet_NaN();
  return mean;
}
