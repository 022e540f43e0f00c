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
  long long tile = H < (1 << tile_bits) ? H : (1 << tile_bits);
  // A tile costs about M * tile / 4 vector additions, a few microseconds:
  // a hand-off pays on a busy machine only for pieces of tens of them
  // (measured at 12 to 16 loci), so 12 loci runs inline.
  long long tiles = H / tile, min_tiles = (1LL << 20) / (static_cast<long long>(M) * tile) + 1;
  parallel_for(step_exponents, tiles, min_tiles, [&](long long first, long long last) {
    for (long long t = first; t < last; t++)
      tile_exponents(e, lambda, base, r, required, M, t * tile, tile);
  });
}

// exp takes some nanoseconds: pieces of 8192 are some tens of microseconds
// (two pieces at 14 loci).
const long long exp_piece = 8192;
// A division and, beside it, a square: pieces of 32768 are about as long.
const long long divide_piece = 32768;

namespace {

// The normalisation goes over blocks of consecutive entries, at most
// max_blocks of them: a thread takes whole blocks, and the running sums are
// added block after block in index order by the calling thread.
const long long smallest_block = 1024;
const int max_blocks = 4096;

struct block_split {
  long long size, count;  // entries a block, blocks
  long long begin(long long b) const { return b * size; }
  long long end(long long b, long long n) const { return b * size + size < n ? b * size + size : n; }
};

// (Blocks 64 times smaller under the tests' fine split, so that their small
// tables take the threaded path too.)
long long least_block() { return fine_split_on() ? smallest_block / 64 : smallest_block; }

block_split split_in_blocks(long long n) {
  long long size = least_block();
  if (size * max_blocks < n) size = (n + max_blocks - 1) / max_blocks;
  return block_split{size, (n + size - 1) / size};
}

}  // namespace

// v[i] / T for i in [begin, end), across vector lanes; whether all are finite
// (a finite q is the one whose q - q is not a NaN).
POOLEDHAP_WIDE_VECTORS
static int divide_all(double *v, double T, long long begin, long long end) {
  lanes4 t4 = {T, T, T, T};
  bits4 bad = {0, 0, 0, 0};
  long long i = begin;
  for (; i + 4 <= end; i += 4) {
    lanes4 q = load4(v + i) / t4, z = q - q;
    store4(v + i, q);
    bad |= z != z;
  }
  long long any = bad[0] | bad[1] | bad[2] | bad[3];
  for (; i < end; i++) {
    v[i] = v[i] / T;
    any |= std::isfinite(v[i]) ? 0 : 1;
  }
  return any == 0 ? 1 : 0;
}

// The sum of the squares of before[i] - after[i] over [begin, end), in
// vector lanes and in no fixed order: see end_tests_from_lanes for how far it
// may lie from the sum the method defines.
POOLEDHAP_WIDE_VECTORS
static double lane_squares(const double *before, const double *after, long long begin,
                           long long end) {
  lanes4 a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0;
  long long i = begin;
  for (; i + 8 <= end; i += 8) {
    lanes4 d0 = load4(before + i) - load4(after + i);
    lanes4 d1 = load4(before + i + 4) - load4(after + i + 4);
    a0 = a0 + d0 * d0;
    a1 = a1 + d1 * d1;
  }
  a0 = a0 + a1;
  double s = (a0[0] + a0[1]) + (a0[2] + a0[3]);
  for (; i < end; i++) {
    double d = before[i] - after[i];
    s = s + d * d;
  }
  return s;
}

// The method's own sum: every square as the power function gives it, added
// in index order from 0.0.
POOLEDHAP_FUSED_MULTIPLY_ADD
static double ordered_squares(const double *before, const double *after, long long count) {
  double Q = 0.0;
  for (long long i = 0; i < count; i++) Q = Q + exact_square(before[i] - after[i]);
  return Q;
}

// (Multiversioned functions stay inside this file: every declaration of
// one must carry the marker.)
double squares_in_lanes(const double *before, const double *after, long long begin,
                        long long end) {
  return lane_squares(before, after, begin, end);
}

double ordered_squared_change(const double *before, const double *after, long long count) {
  return ordered_squares(before, after, count);
}

// The sums are returned by value, so that each stays in a register.
static double add_range(double S, const double *v, long long begin, long long end) {
  for (long long i = begin; i < end; i++) S = S + v[i];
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
// (when summed) their running sum beside the calls.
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

// S over blocks: the calls of exp split over the threads a block at a time;
// the calling thread adds each block into S as soon as it and every block
// before it are done, between blocks of its own.
static double split_exps(double *scratch, const double *x, double hi, long long count,
                         const block_split &blocks) {
  std::atomic<unsigned char> done[max_blocks];
  for (long long b = 0; b < blocks.count; b++) done[b].store(0, std::memory_order_relaxed);
  double S = 0.0;
  long long next = 0;  // the first block not yet in S
  auto add_done = [&] {
    while (next < blocks.count && done[next].load(std::memory_order_acquire) != 0) {
      S = add_range(S, scratch, blocks.begin(next), blocks.end(next, count));
      next++;
    }
  };
  parallel_for_workers(step_exp, blocks.count, exp_piece / blocks.size + 1,
                       [&](int worker, long long first, long long last) {
                         for (long long b = first; b < last; b++) {
                           shifted_exps(scratch, x, hi, blocks.begin(b), blocks.end(b, count), 0);
                           done[b].store(1, std::memory_order_release);
                           if (worker == 0) add_done();
                         }
                       });
  add_done();  // every block is done now
  return S;
}

int normalized_exp_with(const double *x, int count, double hi, double *out, double *scratch) {
  double unused;
  return normalized_exp_beside(x, count, hi, out, scratch, nullptr, unused);
}

int normalized_exp_beside(const double *x, int count, double hi, double *out, double *scratch,
                          const double *before, double &squares) {
  if (count <= least_block()) {  // one block: no threads to consider
    double r = 1.0 / shifted_exps(scratch, x, hi, 0, count, 1);
    double T = scaled_total(out, scratch, r, count);
    int all = divide_all(out, T, 0, count);
    squares = before != nullptr ? lane_squares(before, out, 0, count) : 0.0;
    return all;
  }
  block_split blocks = split_in_blocks(count);
  double S = worker_threads() == 1
                 ? shifted_exps(scratch, x, hi, 0, count, 1)
                 : split_exps(scratch, x, hi, count, blocks);
  double r = 1.0 / S;
  double T = scaled_total(out, scratch, r, count);
  // The division and the squares of the change a block at a time, while
  // the block is in cache; each block's squares kept apart and added in
  // block order, so that the sum does not depend on the threads.
  double partial[max_blocks];
  unsigned char finite[max_blocks];
  parallel_for(step_divide, blocks.count, divide_piece / blocks.size + 1,
               [&](long long first, long long last) {
                 for (long long b = first; b < last; b++) {
                   long long begin = blocks.begin(b), end = blocks.end(b, count);
                   finite[b] = static_cast<unsigned char>(divide_all(out, T, begin, end));
                   if (before != nullptr) partial[b] = lane_squares(before, out, begin, end);
                 }
               });
  int all = 1;
  double Q = 0.0;
  for (long long b = 0; b < blocks.count; b++) {
    all &= finite[b];
    if (before != nullptr) Q = Q + partial[b];
  }
  squares = Q;
  return all;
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
