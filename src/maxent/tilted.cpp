// The tilted distribution over the haplotypes and the gradient of the dual.
//
// The constraint matrix is implicit: column g holds r[g] in row 0, in the row
// of every locus whose allele in g is 1 and of every pair whose two alleles
// are 1, and 1.0 in the last row; every other entry is 0.0. Each present
// term is formed as a[j][g] * v (a being the matrix), just as a stored
// matrix gives it. The
// absent terms are exactly zero; they are skipped only where that provably
// changes no bit (see each function), and taken densely otherwise.
#include <atomic>
#include <cmath>

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "parallel.h"
#include "../linalg/lanes.h"

namespace {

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
    auto add_group = [&](long long s) {
      lanes4 term = (lanes4)((bits4)(load4(rt + s) * l4) & lane);
      store4(acc + s, load4(acc + s) + term);
    };
    // The groups are the subsets of the free bits above `high`. The two
    // lowest free bits are taken apart, so that each step of the subset
    // walk yields four groups that do not wait for each other.
    long long b1 = free & -free, rest = free & ~b1, b2 = rest & -rest;
    if (b2 == 0) {
      add_group(high);
      if (b1 != 0) add_group(high | b1);
      continue;
    }
    rest &= ~b2;
    long long sub = 0;
    do {
      long long s = high | sub;
      add_group(s);
      add_group(s | b1);
      add_group(s | b2);
      add_group(s | b1 | b2);
      sub = (sub - rest) & rest;
    } while (sub != 0);
  }
  double last_row = 1.0 * lambda[M - 1];
  for (long long i = 0; i < size; i++) e[g0 + i] = acc[i] + last_row;
}

// From 32 haplotypes on, a tile of 32 keeps its exponents in eight vector
// registers (lanes over bits 0-1 of g, the vectors over bits 2-4) while it
// walks every row that reaches it, in row order: row 0, the loci, then the
// pairs (a, b) in the order of the pair table, a < b. A row reaches the tile
// when the tile's high bits (5 and up) carry its loci there; within the tile
// it reaches the vectors whose bits 2-4 carry its loci there, and in lanes
// that lack its loci in bits 0-1 it meets r masked to 0.0, which makes the
// term 0.0 * lambda[j] that a stored matrix gives there. So each lane takes
// exactly the stored matrix's terms, in its order.
const int walk_bits = 5;
const int walk_vectors = 1 << (walk_bits - 2);

// lambda as the walk reads it: by locus and by pair of loci.
struct walk_rows {
  double first, last;
  double locus[max_loci];
  double pair[max_loci][max_loci];
};

// Whether required holds the rows of the constraint system of L loci in
// the order the walk takes them.
bool rows_in_walk_order(const long long *required, int L) {
  int M = constraint_count(L), j = 0;
  if (required[j++] != 0) return false;
  for (int a = 0; a < L; a++)
    if (required[j++] != 1LL << a) return false;
  for (int a = 0; a < L; a++)
    for (int b = a + 1; b < L; b++)
      if (required[j++] != ((1LL << a) | (1LL << b))) return false;
  return required[M - 1] == 0;
}

void fill_walk_rows(walk_rows &w, const double *lambda, int L) {
  int j = 0;
  w.first = lambda[j++];
  for (int a = 0; a < L; a++) w.locus[a] = lambda[j++];
  for (int a = 0; a < L; a++)
    for (int b = a + 1; b < L; b++) w.pair[a][b] = lambda[j++];
  w.last = 1.0 * lambda[j];
}

// One row that requires the loci P of the tile's five (and possibly some
// of its high loci, already found present).
template <int P>
__attribute__((always_inline)) inline void walk_row(lanes4 *acc, const lanes4 (*masked)[walk_vectors],
                                                    double lambda_j) {
  const int lanes = P & 3, vectors = P >> 2;
  lanes4 l4 = {lambda_j, lambda_j, lambda_j, lambda_j};
#pragma GCC unroll 8
  for (int v = 0; v < walk_vectors; v++)
    if ((v & vectors) == vectors) acc[v] = acc[v] + masked[lanes][v] * l4;
}

// Locus A of the tile's five: its pairs with the later ones of the five,
// B and up, then with the high loci present (high: their bits).
template <int A, int B = A + 1>
__attribute__((always_inline)) inline void walk_pairs_of(lanes4 *acc,
                                                         const lanes4 (*masked)[walk_vectors],
                                                         const walk_rows &w,
                                                         unsigned long long high) {
  if constexpr (B < walk_bits) {
    walk_row<(1 << A) | (1 << B)>(acc, masked, w.pair[A][B]);
    walk_pairs_of<A, B + 1>(acc, masked, w, high);
  } else {
    for (unsigned long long b = high; b != 0; b &= b - 1)
      walk_row<1 << A>(acc, masked, w.pair[A][__builtin_ctzll(b)]);
  }
}

POOLEDHAP_WIDE_VECTORS
void walk_exponents(double *e, const walk_rows &w, const double *base, const double *r,
                    long long g0, long long g1) {
  const bits4 lane_mask[4] = {{-1, -1, -1, -1}, {0, -1, 0, -1}, {0, 0, -1, -1}, {0, 0, 0, -1}};
  for (long long g = g0; g < g1; g += 1 << walk_bits) {
    lanes4 masked[4][walk_vectors], acc[walk_vectors];
    for (int v = 0; v < walk_vectors; v++) {
      lanes4 rv = load4(r + g + 4 * v);
      for (int lanes = 0; lanes < 4; lanes++)
        masked[lanes][v] = (lanes4)((bits4)rv & lane_mask[lanes]);
      acc[v] = load4(base + g + 4 * v);
    }
    // g is a multiple of 32: its bits are the tile's high loci with allele 1
    unsigned long long high = static_cast<unsigned long long>(g);
    walk_row<0>(acc, masked, w.first);
    walk_row<1>(acc, masked, w.locus[0]);
    walk_row<2>(acc, masked, w.locus[1]);
    walk_row<4>(acc, masked, w.locus[2]);
    walk_row<8>(acc, masked, w.locus[3]);
    walk_row<16>(acc, masked, w.locus[4]);
    for (unsigned long long b = high; b != 0; b &= b - 1)
      walk_row<0>(acc, masked, w.locus[__builtin_ctzll(b)]);
    walk_pairs_of<0>(acc, masked, w, high);
    walk_pairs_of<1>(acc, masked, w, high);
    walk_pairs_of<2>(acc, masked, w, high);
    walk_pairs_of<3>(acc, masked, w, high);
    walk_pairs_of<4>(acc, masked, w, high);
    for (unsigned long long a = high; a != 0; a &= a - 1) {
      int la = __builtin_ctzll(a);
      for (unsigned long long b = a & (a - 1); b != 0; b &= b - 1)
        walk_row<0>(acc, masked, w.pair[la][__builtin_ctzll(b)]);
    }
    lanes4 last = {w.last, w.last, w.last, w.last};
    for (int v = 0; v < walk_vectors; v++) store4(e + g + 4 * v, acc[v] + last);
  }
}

}  // namespace

void tilted_exponents(double *e, const double *lambda, const double *base, const double *r,
                      const long long *required, int L) {
  int H = power_of_two(L), M = constraint_count(L);
  if (!all_finite(lambda, M)) {
    parallel_for(step_exponents, H, 4096, [&](long long begin, long long end) {
      for (long long g = begin; g < end; g++)
        e[g] = dense_exponent(g, lambda, base[g], r[g], required, M);
    });
    return;
  }
  // A tile costs about M * tile / 8 vector additions and as many
  // multiplications: a hand-off pays on a busy machine only for pieces of
  // tens of microseconds (measured at 12 to 16 loci), so 12 loci runs inline.
  if (L >= walk_bits && rows_in_walk_order(required, L)) {
    walk_rows w;
    fill_walk_rows(w, lambda, L);
    long long tile = 1LL << walk_bits, tiles = H / tile;
    long long min_tiles = (1LL << 20) / (static_cast<long long>(M) * tile) + 1;
    parallel_for(step_exponents, tiles, min_tiles, [&](long long first, long long last) {
      walk_exponents(e, w, base, r, first * tile, last * tile);
    });
    return;
  }
  long long tile = H < (1 << tile_bits) ? H : (1 << tile_bits);
  long long tiles = H / tile, min_tiles = (1LL << 20) / (static_cast<long long>(M) * tile) + 1;
  parallel_for(step_exponents, tiles, min_tiles, [&](long long first, long long last) {
    for (long long t = first; t < last; t++)
      tile_exponents(e, lambda, base, r, required, M, t * tile, tile);
  });
}

// exp takes some nanoseconds: pieces of 16384 are some tens of microseconds.
const long long exp_piece = 16384;
// A division and, beside it, a square: pieces of 32768 are about as long.
const long long divide_piece = 32768;

// v[i] / T for i in [begin, end), across vector lanes; whether all are finite.
POOLEDHAP_WIDE_VECTORS
static int divide_all(double *v, double T, long long begin, long long end) {
  int all = 1;
  for (long long i = begin; i < end; i++) {
    v[i] = v[i] / T;
    all &= std::isfinite(v[i]) ? 1 : 0;
  }
  return all;
}

POOLEDHAP_FUSED_MULTIPLY_ADD
static void squared_changes(double *squares, const double *before, const double *after,
                            long long begin, long long end) {
  for (long long i = begin; i < end; i++) squares[i] = exact_square(before[i] - after[i]);
}

// The division, and with a distribution to compare with the squares of the
// change, a block at a time while the block is in cache.
static int divide_and_compare(double *v, double T, const double *before, double *squares,
                              long long begin, long long end) {
  if (before == nullptr) return divide_all(v, T, begin, end);
  const long long block = 1024;
  int all = 1;
  for (long long b = begin; b < end; b += block) {
    long long e = end - b < block ? end : b + block;
    all &= divide_all(v, T, b, e);
    squared_changes(squares, before, v, b, e);
  }
  return all;
}

// The sums are returned by value, so that each stays in a register.
static double total_of(const double *v, int count) {
  double S = 0.0;
  for (int i = 0; i < count; i++) S = S + v[i];
  return S;
}

// out[i] = scratch[i] * r, and their running sum.
static double scaled_total(double *out, const double *scratch, double r, int count) {
  double T = 0.0;
  for (int i = 0; i < count; i++) {
    out[i] = scratch[i] * r;
    T = T + out[i];
  }
  return T;
}

// scratch[i] = exp(x[i] - hi), raised to exp(exponent_floor) below it, and
// (with one thread) their running sum beside the calls.
static double shifted_exps(double *scratch, const double *x, double hi, long long begin,
                           long long end, int summed) {
  // A clamped entry's exp is the same library call on the same argument
  // each time, so it is made once (at run time: a compiler's own constant
  // for it could differ in the last bit).
  static const double floor_exp = [] {
    volatile double floor = exponent_floor;
    return std::exp(floor);
  }();
  double S = 0.0;
  for (long long i = begin; i < end; i++) {
    double y = x[i] - hi;
    scratch[i] = y >= exponent_floor ? std::exp(y) : floor_exp;
    if (summed) S = S + scratch[i];
  }
  return S;
}

int normalized_exp_with(const double *x, int count, double hi, double *out, double *scratch) {
  return normalized_exp_beside(x, count, hi, out, scratch, nullptr);
}

int normalized_exp_beside(const double *x, int count, double hi, double *out, double *scratch,
                          const double *before) {
  double S;
  if (count <= exp_piece || worker_threads() == 1) {
    S = shifted_exps(scratch, x, hi, 0, count, 1);
  } else {
    parallel_for(step_exp, count, exp_piece, [=](long long begin, long long end) {
      shifted_exps(scratch, x, hi, begin, end, 0);
    });
    S = total_of(scratch, count);
  }
  double r = 1.0 / S;
  double T = scaled_total(out, scratch, r, count);
  std::atomic<int> finite{1};
  parallel_for(step_divide, count, divide_piece, [=, &finite](long long begin, long long end) {
    if (!divide_and_compare(out, T, before, scratch, begin, end))
      finite.store(0, std::memory_order_relaxed);
  });
  return finite.load(std::memory_order_relaxed);
}

namespace {

// The rows are summed in groups, each lane of a vector one row's running
// sum over its haplotypes in ascending order. The low group holds the rows
// that require no locus above the fourth (the first row among them); group
// b the rows whose highest required locus is b, which no haplotype without
// allele 1 at b can reach, so its sums run over those haplotypes only. A
// present term is r[g] * p[g]; an absent one is 0.0 * p[g] = +0 (p is
// finite and not negative), which a lane gets as the bits of r[g] * p[g]
// masked away; a haplotype a whole group is absent from would only add +0
// to sums that end at least +0 (every row has the last haplotype), so it
// changes no bit to pass it by. The last row, whose entries are 1.0, runs
// beside the low group.
const int low_loci = 4;
const int group_width = 32;  // rows of one group at most (max_loci + 2)

struct row_group {
  int rows, common_locus;  // common_locus -1: every haplotype
  int row[group_width];
};

// The sums advance over tiles of 16 consecutive haplotypes, every vector of
// every group that the tile reaches in one pass, four vectors side by side,
// so that many chains of additions are in flight while the tile's weights
// r[g] * p[g] are in cache. A vector holds four rows of one group, chosen
// so that whether haplotype g reaches a lane depends (beside the group's
// common locus) either on the lowest four bits of g only, its position in
// the tile ("varying"), or on four bits above them, fixed for the tile; the
// lanes' masks for the sixteen patterns of those bits are formed once per
// gradient. Lanes past the rows require a bit no haplotype has.
const int tile_haplotypes = 16;
const int max_vectors = 8 * max_loci;

struct lane_vector {
  int shift, varying;
  long long common;  // the group's common bit (0: every haplotype)
  bits4 mask[16];
};

struct gradient_plan {
  int vectors;
  lane_vector v[max_vectors];
  // The vectors of each group, varying ones and fixed ones: group 0 (every
  // haplotype) and group 1 + b - low_loci (haplotypes with allele 1 at b).
  int groups;
  int group_varying[max_loci][8], group_fixed[max_loci][8];
  int varying_count[max_loci], fixed_count[max_loci];
  double start[4 * max_vectors];
  int row[4 * max_vectors];  // -1: a padding lane
};

// One vector of up to four rows (row -1: padding) of a group.
void form_vector(gradient_plan &plan, const int *rows, long long common,
                 const long long *required, const double *ks) {
  int n = plan.vectors++;
  lane_vector &lv = plan.v[n];
  long long need[4], bits = 0;
  for (int i = 0; i < 4; i++) {
    int j = rows[i];
    need[i] = j >= 0 ? required[j] : (1LL << 62);
    plan.start[4 * n + i] = j >= 0 ? -ks[j] : 0.0;
    plan.row[4 * n + i] = j;
    if (j >= 0) bits |= need[i] & ~common;
  }
  lv.varying = bits < 16;
  lv.shift = lv.varying ? 0 : __builtin_ctzll(bits) / 4 * 4;
  lv.common = common;
  int group = common == 0 ? 0 : 1 + __builtin_ctzll(common) - low_loci;
  if (lv.varying)
    plan.group_varying[group][plan.varying_count[group]++] = n;
  else
    plan.group_fixed[group][plan.fixed_count[group]++] = n;
  for (long long pattern = 0; pattern < 16; pattern++) {
    long long g = (pattern << lv.shift) | common;
    for (int i = 0; i < 4; i++) lv.mask[pattern][i] = (g & need[i]) == need[i] ? -1LL : 0LL;
  }
}

// N vectors side by side over one tile: a varying vector's mask is looked
// up by the position in the tile, a fixed one's once for the tile.
template <int N, bool varying>
__attribute__((always_inline)) inline void add_tile(lanes4 *sums, const gradient_plan &plan,
                                                    const int *index, const lanes4 *weight,
                                                    long long base) {
  lanes4 acc[N];
  const bits4 *mask[N];
  bits4 fixed[N];
  for (int j = 0; j < N; j++) {
    const lane_vector &lv = plan.v[index[j]];
    acc[j] = sums[index[j]];
    mask[j] = lv.mask;
    fixed[j] = lv.mask[(base >> lv.shift) & 15];
  }
  for (int k = 0; k < tile_haplotypes; k++)
    for (int j = 0; j < N; j++)
      acc[j] = acc[j] + (lanes4)((bits4)weight[k] & (varying ? mask[j][k] : fixed[j]));
  for (int j = 0; j < N; j++) sums[index[j]] = acc[j];
}

template <bool varying>
__attribute__((always_inline)) inline void add_tile_all(lanes4 *sums, const gradient_plan &plan,
                                                        const int *index, int count,
                                                        const lanes4 *weight, long long base) {
  int j = 0;
  for (; j + 4 <= count; j += 4) add_tile<4, varying>(sums, plan, index + j, weight, base);
  switch (count - j) {
    case 3: add_tile<3, varying>(sums, plan, index + j, weight, base); break;
    case 2: add_tile<2, varying>(sums, plan, index + j, weight, base); break;
    case 1: add_tile<1, varying>(sums, plan, index + j, weight, base); break;
    default: break;
  }
}

// The groups [first, last) over every tile that any of them reaches, their
// vectors side by side (the low group, group 0, with the last row, 1.0
// throughout, beside it). From 16 haplotypes on.
POOLEDHAP_WIDE_VECTORS
void sum_groups(double *F, const gradient_plan &plan, int first, int last, const double *p,
                const double *r, const double *ks, long long H, int last_row) {
  lanes4 sums[max_vectors];
  long long reach = 0;  // the common bits of the groups other than the low one
  for (int group = first; group < last; group++) {
    for (int k = 0; k < plan.varying_count[group]; k++) {
      int i = plan.group_varying[group][k];
      sums[i] = load4(plan.start + 4 * i);
    }
    for (int k = 0; k < plan.fixed_count[group]; k++) {
      int i = plan.group_fixed[group][k];
      sums[i] = load4(plan.start + 4 * i);
    }
    if (group > 0) reach |= 1LL << (low_loci + group - 1);
  }
  int with_low = first == 0;
  double last_sum = -ks[last_row];
  lanes4 weight[tile_haplotypes];
  int varying[max_vectors], fixed[max_vectors];
  for (long long base = 0; base < H; base += tile_haplotypes) {
    long long bits = base & reach;
    if (bits == 0 && !with_low) continue;
    for (int k = 0; k < tile_haplotypes; k++) {
      double w = r[base + k] * p[base + k];
      weight[k] = lanes4{w, w, w, w};
    }
    if (with_low)
      for (int k = 0; k < tile_haplotypes; k++) last_sum = last_sum + 1.0 * p[base + k];
    // The groups this tile reaches: the low one and one per allele 1 of
    // its fixed loci.
    int nv = 0, nf = 0;
    for (bits |= with_low; bits != 0; bits &= bits - 1) {
      int b = __builtin_ctzll(bits);
      int group = b == 0 ? 0 : 1 + b - low_loci;
      for (int k = 0; k < plan.varying_count[group]; k++)
        varying[nv++] = plan.group_varying[group][k];
      for (int k = 0; k < plan.fixed_count[group]; k++) fixed[nf++] = plan.group_fixed[group][k];
    }
    add_tile_all<true>(sums, plan, varying, nv, weight, base);
    add_tile_all<false>(sums, plan, fixed, nf, weight, base);
  }
  if (with_low) F[last_row] = last_sum;
  for (int group = first; group < last; group++) {
    auto write = [&](int i) {
      double out[4];
      store4(out, sums[i]);
      for (int k = 0; k < 4; k++)
        if (plan.row[4 * i + k] >= 0) F[plan.row[4 * i + k]] = out[k];
    };
    for (int k = 0; k < plan.varying_count[group]; k++) write(plan.group_varying[group][k]);
    for (int k = 0; k < plan.fixed_count[group]; k++) write(plan.group_fixed[group][k]);
  }
}

// Below 16 haplotypes: row by row, the same sums.
void sum_small(double *F, const double *p, const double *r, const long long *required,
               const double *ks, long long H, int M) {
  double last_sum = -ks[M - 1];
  for (long long g = 0; g < H; g++) last_sum = last_sum + 1.0 * p[g];
  F[M - 1] = last_sum;
  for (int j = 0; j < M - 1; j++) {
    double acc = -ks[j];
    for (long long g = 0; g < H; g++) {
      double w = r[g] * p[g];
      acc = acc + ((g & required[j]) == required[j] ? w : 0.0);
    }
    F[j] = acc;
  }
}

// Group 0 is the low group, group 1 + i the rows whose highest locus is
// low_loci + i; returns the number of groups.
int group_rows(row_group *groups, const long long *required, int L, int M) {
  int count = L > low_loci ? 1 + L - low_loci : 1;
  for (int i = 0; i < count; i++) {
    groups[i].rows = 0;
    groups[i].common_locus = i == 0 ? -1 : low_loci + i - 1;
  }
  for (int j = 0; j < M - 1; j++) {
    int top = required[j] == 0 ? -1 : 63 - __builtin_clzll(required[j]);
    row_group &g = groups[top < low_loci ? 0 : 1 + top - low_loci];
    g.row[g.rows++] = j;
  }
  return count;
}

// The low group four rows a vector; in every other group the rows whose
// other locus lies in the same four (0-3, 4-7, ...) share a vector, and the
// group's own locus row takes the first free lane, or a vector of its own.
void plan_gradient(gradient_plan &plan, const long long *required, const double *ks, int L,
                   int M) {
  row_group groups[max_loci];
  int count = group_rows(groups, required, L, M);
  plan.vectors = 0;
  plan.groups = count;
  for (int i = 0; i < count; i++) plan.varying_count[i] = plan.fixed_count[i] = 0;
  for (int i = 0; i < count; i++) {
    const row_group &g = groups[i];
    long long common = g.common_locus < 0 ? 0 : 1LL << g.common_locus;
    int by_four[8][4], filled[8] = {0}, own = -1;
    if (i == 0) {
      for (int first = 0; first < g.rows; first += 4) {
        int rows[4];
        for (int k = 0; k < 4; k++) rows[k] = first + k < g.rows ? g.row[first + k] : -1;
        form_vector(plan, rows, 0, required, ks);
      }
      continue;
    }
    for (int k = 0; k < g.rows; k++) {
      long long other = required[g.row[k]] & ~common;
      if (other == 0) {
        own = g.row[k];
        continue;
      }
      int four = __builtin_ctzll(other) / 4;
      by_four[four][filled[four]++] = g.row[k];
    }
    for (int four = 0; four < 8; four++) {
      if (filled[four] == 0) continue;
      for (int k = filled[four]; k < 4; k++) by_four[four][k] = -1;
      if (own >= 0 && filled[four] < 4) {
        by_four[four][filled[four]] = own;
        own = -1;
      }
      form_vector(plan, by_four[four], common, required, ks);
    }
    if (own >= 0) {
      int rows[4] = {own, -1, -1, -1};
      form_vector(plan, rows, common, required, ks);
    }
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
  if (!p_finite) {
    parallel_for(step_gradient, M, 65536 / H + 1, [&](long long first, long long last) {
      dense_gradient_rows(F, p, r, required, ks, M, H, first, last);
    });
    return;
  }
  if (H < tile_haplotypes) {
    sum_small(F, p, r, required, ks, H, M);
    return;
  }
  gradient_plan plan;
  plan_gradient(plan, required, ks, L, M);
  // A group costs about H / 2 steps of a few vectors: pieces of some tens
  // of microseconds need two groups at 16 loci, more below.
  long long min_groups = (1LL << 16) / H + 1;
  parallel_for(step_gradient, plan.groups, min_groups, [&](long long first, long long last) {
    sum_groups(F, plan, static_cast<int>(first), static_cast<int>(last), p, r, ks, H, M - 1);
  });
}
