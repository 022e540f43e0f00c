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
#include <type_traits>
#include <utility>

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

// Multipliers that are not all finite, fewer than 32 haplotypes or rows in
// another order: every term, present or not, as a stored matrix gives it.
double dense_exponent(long long g, const double *lambda, double base, double rg,
                      const long long *required, int M) {
  double acc = base;
  for (int j = 0; j < M - 1; j++) acc = acc + entry(g, required[j], rg) * lambda[j];
  return acc + 1.0 * lambda[M - 1];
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
__attribute__((always_inline)) inline void walk_row(lanes4 *acc,
                                                    const lanes4 (*masked)[walk_vectors],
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
  // A tile costs about M * tile / 8 vector additions and as many
  // multiplications, some tens of nanoseconds: pieces of a hundred tiles
  // and more pay for a hand-off from 14 loci on; 12 loci runs inline.
  if (all_finite(lambda, M) && L >= walk_bits && rows_in_walk_order(required, L)) {
    walk_rows w;
    fill_walk_rows(w, lambda, L);
    long long tile = 1LL << walk_bits, tiles = H / tile;
    long long min_tiles = (1LL << 19) / (static_cast<long long>(M) * tile) + 1;
    parallel_for(step_exponents, tiles, min_tiles, [&](long long first, long long last) {
      walk_exponents(e, w, base, r, first * tile, last * tile);
    });
    return;
  }
  parallel_for(step_exponents, H, 4096, [&](long long begin, long long end) {
    for (long long g = begin; g < end; g++)
      e[g] = dense_exponent(g, lambda, base[g], r[g], required, M);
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

// From 64 haplotypes on, the rows are summed over tiles of 64 haplotypes in
// ascending order. In a tile, a row takes the weights w[g] = r[g] * p[g] of
// the haplotypes that carry its loci, in ascending order: all 64 when its
// loci lie in the tile's high bits (6 and up) and the tile carries them, the
// 32 that carry locus a when one of them is a < 6, the 16 that carry both
// when both are. Each tile packs the rows it reaches by the loci below 6
// they require, four to a vector, a lane to a row's sum, so that every lane
// adds a present term; a pair of two loci below 6 (one row per pair) adds
// its sixteen one by one. The absent terms 0.0 * p[g] are +0 (p is
// finite and not negative) and are left out: adding +0 changes at most the
// sign of a sum that is -0, and the next present term, which every row has
// (the last haplotype), gives the same value either way. The last row,
// whose entries are 1.0, adds 1.0 * p[g] beside them.
const int sum_bits = 6;
const int tile_size = 1 << sum_bits;

// The rows of one piece of the gradient, by kind.
struct row_piece {
  bool first, last;
  unsigned long long loci;                  // bit a: the row of locus a
  unsigned long long pairs_with[max_loci];  // bit b of entry a: the pair (a, b)
  unsigned long long firsts_high;           // loci a >= 6 with a pair in the piece
};

// Row numbers of the pairs, and each row's share of a gradient's work (a
// pair's terms the unit) for cutting it into pieces: the rows by their last
// locus, so that the pieces hold alike mixes of rows (each has pairs with
// every locus below 6 from the second on).
struct gradient_rows {
  int M;
  int pair_row[max_loci][max_loci];
  int unit_start[constraint_count(max_loci)];
  int units;
};

void number_rows(gradient_rows &gr, int L) {
  gr.M = constraint_count(L);
  int j = 1 + L;
  for (int a = 0; a < L; a++)
    for (int b = a + 1; b < L; b++) gr.pair_row[a][b] = j++;
  int units = 0;
  auto take = [&](int row, int share) {
    gr.unit_start[row] = units;
    units += share;
  };
  // In vector additions a tile: a pair of high loci or of a low and a high
  // one 4 (a quarter of 64 terms, or half of 32, four to a vector), a pair
  // of low loci 16 (one by one), a locus 8, row 0 16; the last row adds its
  // 64 terms one by one.
  take(0, 4);
  for (int b = 0; b < L; b++) {
    take(1 + b, 2);
    for (int a = 0; a < b; a++) take(gr.pair_row[a][b], b < sum_bits ? 4 : 1);
  }
  take(gr.M - 1, 16);
  gr.units = units;
}

// The rows whose share starts in units [u0, u1).
void piece_rows(row_piece &pc, const gradient_rows &gr, int L, long long u0, long long u1) {
  auto in = [&](int j) { return gr.unit_start[j] >= u0 && gr.unit_start[j] < u1; };
  pc.first = in(0);
  pc.last = in(gr.M - 1);
  pc.loci = pc.firsts_high = 0;
  for (int a = 0; a < L; a++) {
    if (in(1 + a)) pc.loci |= 1ULL << a;
    pc.pairs_with[a] = 0;
    for (int b = a + 1; b < L; b++)
      if (in(gr.pair_row[a][b])) pc.pairs_with[a] |= 1ULL << b;
    if (a >= sum_bits && pc.pairs_with[a] != 0) pc.firsts_high |= 1ULL << a;
  }
}

// The k-th position of a tile (ascending) that carries the loci P.
constexpr int position_with(int P, int k) {
  for (int x = 0; x < tile_size; x++)
    if ((x & P) == P && k-- == 0) return x;
  return 0;
}

// The rows a tile reaches: list 0 those that take all its 64 weights, list
// 1 + a those that take the 32 that carry locus a < 6; each padded with the
// spare row to whole vectors of four.
const int most_rows = constraint_count(max_loci) + 4;
struct tile_rows {
  int count[1 + sum_bits];
  int row0[most_rows];
  int row_with[sum_bits][max_loci + 8];
};

__attribute__((always_inline)) inline lanes4 gather4(const double *acc, const int *rows) {
  return lanes4{acc[rows[0]], acc[rows[1]], acc[rows[2]], acc[rows[3]]};
}

__attribute__((always_inline)) inline void scatter4(double *acc, const int *rows,
                                                    const lanes4 &v) {
  for (int c = 0; c < 4; c++) acc[rows[c]] = v[c];
}

__attribute__((always_inline)) inline lanes4 broadcast4(double x) { return lanes4{x, x, x, x}; }

// Step K of the vectors side by side: those of list 0 take positions 2K and
// 2K + 1, those of locus A its K-th position that carries it.
template <int NV0, int NV1, int K, int... A>
__attribute__((always_inline)) inline void side_step(lanes4 *v0, lanes4 (*v1)[1], const double *w,
                                                     std::integer_sequence<int, A...>) {
  lanes4 even = broadcast4(w[2 * K]);
  for (int i = 0; i < NV0; i++) v0[i] = v0[i] + even;
  auto with = [&](lanes4 *v, double wk) {
    lanes4 w4 = broadcast4(wk);
    for (int i = 0; i < NV1; i++) v[i] = v[i] + w4;
  };
  (with(v1[A], w[std::integral_constant<int, position_with(1 << A, K)>::value]), ...);
  lanes4 odd = broadcast4(w[2 * K + 1]);
  for (int i = 0; i < NV0; i++) v0[i] = v0[i] + odd;
}

// NV0 vectors of list 0 from vector at0 on, and NV1 of each list 1 + a from
// vector at1 on, side by side over the tile, so that many sums are in
// flight; each lane's sum takes its weights in ascending order.
template <int NV0, int NV1, int... K>
__attribute__((always_inline)) inline void add_side_by_side(double *acc, const tile_rows &t,
                                                            int at0, int at1, const double *w,
                                                            std::integer_sequence<int, K...>) {
  lanes4 v0[4], v1[sum_bits][1];
  for (int i = 0; i < NV0; i++) v0[i] = gather4(acc, t.row0 + 4 * (at0 + i));
  for (int a = 0; a < sum_bits; a++)
    for (int i = 0; i < NV1; i++) v1[a][i] = gather4(acc, t.row_with[a] + 4 * (at1 + i));
  (side_step<NV0, NV1, K>(v0, v1, w, std::make_integer_sequence<int, sum_bits>{}), ...);
  for (int i = 0; i < NV0; i++) scatter4(acc, t.row0 + 4 * (at0 + i), v0[i]);
  for (int a = 0; a < sum_bits; a++)
    for (int i = 0; i < NV1; i++) scatter4(acc, t.row_with[a] + 4 * (at1 + i), v1[a][i]);
}

template <int NV0, int NV1>
__attribute__((always_inline)) inline void add_batch(double *acc, const tile_rows &t, int at0,
                                                     int at1, const double *w) {
  add_side_by_side<NV0, NV1>(acc, t, at0, at1, w,
                             std::make_integer_sequence<int, tile_size / 2>{});
}

// Every listed row over the tile, in batches of up to four vectors of list
// 0 and one of each list 1 + a.
__attribute__((always_inline)) inline void add_listed(double *acc, tile_rows &t, int spare,
                                                      const double *w) {
  int v0 = (t.count[0] + 3) / 4, v1 = 0;
  for (int k = t.count[0]; k < 4 * v0; k++) t.row0[k] = spare;
  for (int a = 0; a < sum_bits; a++) {
    int v = (t.count[1 + a] + 3) / 4;
    v1 = v > v1 ? v : v1;
  }
  for (int a = 0; a < sum_bits; a++)
    for (int k = t.count[1 + a]; k < 4 * v1; k++) t.row_with[a][k] = spare;
  for (int at0 = 0, at1 = 0; v0 > 0 || v1 > 0;) {
    int b0 = v0 < 4 ? v0 : 4, b1 = v1 < 1 ? v1 : 1;
    switch (2 * b0 + b1) {
      case 1: add_batch<0, 1>(acc, t, at0, at1, w); break;
      case 2: add_batch<1, 0>(acc, t, at0, at1, w); break;
      case 3: add_batch<1, 1>(acc, t, at0, at1, w); break;
      case 4: add_batch<2, 0>(acc, t, at0, at1, w); break;
      case 5: add_batch<2, 1>(acc, t, at0, at1, w); break;
      case 6: add_batch<3, 0>(acc, t, at0, at1, w); break;
      case 7: add_batch<3, 1>(acc, t, at0, at1, w); break;
      case 8: add_batch<4, 0>(acc, t, at0, at1, w); break;
      default: add_batch<4, 1>(acc, t, at0, at1, w); break;
    }
    v0 -= b0;
    v1 -= b1;
    at0 += b0;
    at1 += b1;
  }
}

// Locus A < 6: its row and its pairs with the high loci of the tile
// (high: their bits).
template <int A>
__attribute__((always_inline)) inline void list_rows_with(tile_rows &t, const row_piece &pc,
                                                          const gradient_rows &gr,
                                                          unsigned long long high) {
  int n = 0;
  if ((pc.loci >> A) & 1) t.row_with[A][n++] = 1 + A;
  for (unsigned long long b = high & pc.pairs_with[A]; b != 0; b &= b - 1)
    t.row_with[A][n++] = gr.pair_row[A][__builtin_ctzll(b)];
  t.count[1 + A] = n;
}

// One row's sum takes the tile's weights at the positions that carry P.
template <int P, int... K>
__attribute__((always_inline)) inline void add_one_by_one(double &sum, const double *w,
                                                          std::integer_sequence<int, K...>) {
  double s = sum;
  ((s = s + w[std::integral_constant<int, position_with(P, K)>::value]), ...);
  sum = s;
}

// The pairs (A, B) of loci below 6, B and up, one by one.
template <int A, int B = A + 1>
__attribute__((always_inline)) inline void add_pairs_in_tile(double *acc, const row_piece &pc,
                                                             const gradient_rows &gr,
                                                             const double *w) {
  if constexpr (B < sum_bits) {
    if ((pc.pairs_with[A] >> B) & 1)
      add_one_by_one<(1 << A) | (1 << B)>(acc[gr.pair_row[A][B]], w,
                                          std::make_integer_sequence<int, tile_size / 4>{});
    add_pairs_in_tile<A, B + 1>(acc, pc, gr, w);
  }
}

// The sums of one piece's rows over every tile, into acc (M entries and a
// spare one), which holds their starting values.
POOLEDHAP_WIDE_VECTORS
void sum_piece(double *acc, const row_piece &pc, const gradient_rows &gr, const double *p,
               const double *r, long long H) {
  int spare = gr.M;
  tile_rows t;
  double w[tile_size];
  double last = acc[gr.M - 1];
  for (long long g = 0; g < H; g += tile_size) {
    for (int v = 0; v < tile_size; v += 4) store4(w + v, load4(r + g + v) * load4(p + g + v));
    // g is a multiple of 64: its bits are the tile's high loci with allele 1
    unsigned long long high = static_cast<unsigned long long>(g);
    int n = 0;
    if (pc.first) t.row0[n++] = 0;
    for (unsigned long long b = high & pc.loci; b != 0; b &= b - 1)
      t.row0[n++] = 1 + __builtin_ctzll(b);
    for (unsigned long long a = high & pc.firsts_high; a != 0; a &= a - 1) {
      int la = __builtin_ctzll(a);
      for (unsigned long long b = high & pc.pairs_with[la]; b != 0; b &= b - 1)
        t.row0[n++] = gr.pair_row[la][__builtin_ctzll(b)];
    }
    t.count[0] = n;
    list_rows_with<0>(t, pc, gr, high);
    list_rows_with<1>(t, pc, gr, high);
    list_rows_with<2>(t, pc, gr, high);
    list_rows_with<3>(t, pc, gr, high);
    list_rows_with<4>(t, pc, gr, high);
    list_rows_with<5>(t, pc, gr, high);
    add_listed(acc, t, spare, w);
    add_pairs_in_tile<0>(acc, pc, gr, w);
    add_pairs_in_tile<1>(acc, pc, gr, w);
    add_pairs_in_tile<2>(acc, pc, gr, w);
    add_pairs_in_tile<3>(acc, pc, gr, w);
    add_pairs_in_tile<4>(acc, pc, gr, w);
    if (pc.last)
      for (int k = 0; k < tile_size; k++) last = last + 1.0 * p[g + k];
  }
  acc[gr.M - 1] = last;
}

// Below 64 haplotypes, or rows in another order: row by row, the same sums.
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
  if (L < sum_bits || !rows_in_walk_order(required, L)) {
    sum_small(F, p, r, required, ks, H, M);
    return;
  }
  gradient_rows gr;
  number_rows(gr, L);
  // Every piece walks all tiles, at some microseconds of its own: a piece a
  // thread, and one piece (inline) up to 12 loci.
  parallel_pieces(step_gradient, gr.units, (1LL << 19) / H + 1, [&](long long u0, long long u1) {
    row_piece pc;
    piece_rows(pc, gr, L, u0, u1);
    double acc[constraint_count(max_loci) + 1];
    for (int j = 0; j < M; j++) acc[j] = -ks[j];
    sum_piece(acc, pc, gr, p, r, H);
    for (int j = 0; j < M; j++)
      if (gr.unit_start[j] >= u0 && gr.unit_start[j] < u1) F[j] = acc[j];
  });
}
