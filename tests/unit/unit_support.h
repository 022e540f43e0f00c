// Small helpers shared by the unit tests: matrices in the product's row
// layout, bit-exact comparison of doubles, in-memory files and captured output.
#ifndef POOLEDHAP_UNIT_SUPPORT_H
#define POOLEDHAP_UNIT_SUPPORT_H

#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "linalg.h"
#include "model.h"
#include "parallel.h"

namespace unit {

// A rows x cols table held as an array of row pointers with one array per
// row, the layout every product function expects. Owns its storage.
template <typename T>
class Table {
 public:
  Table(int rows, int cols, T fill = T()) : rows_(rows), cols_(cols) {
    data_ = new T *[rows > 0 ? rows : 1];
    for (int r = 0; r < rows; r++) {
      data_[r] = new T[cols > 0 ? cols : 1];
      for (int c = 0; c < cols; c++) data_[r][c] = fill;
    }
  }
  Table(std::initializer_list<std::initializer_list<T>> rows)
      : Table(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size())) {
    int r = 0;
    for (const auto &row : rows) {
      int c = 0;
      for (T v : row) data_[r][c++] = v;
      r++;
    }
  }
  Table(const Table &other) : Table(other.rows_, other.cols_) {
    for (int r = 0; r < rows_; r++)
      std::memcpy(data_[r], other.data_[r], sizeof(T) * static_cast<std::size_t>(cols_));
  }
  Table &operator=(const Table &) = delete;
  ~Table() {
    for (int r = 0; r < rows_; r++) delete[] data_[r];
    delete[] data_;
  }
  operator T **() const { return data_; }
  T *operator[](int r) const { return data_[r]; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  int rows_, cols_;
  T **data_;
};

using Matrix = Table<double>;
using IntMatrix = Table<int>;

inline Matrix identity(int size) {
  Matrix m(size, size);
  for (int i = 0; i < size; i++) m[i][i] = 1.0;
  return m;
}

// The product's normalisation and update with scratch of their own, as one
// call each.
inline void product_normalized_exp(const double *x, int count, double *out) {
  double lo, hi;
  min_max(lo, hi, x, count);
  std::vector<double> scratch(count > 0 ? count : 1);
  normalized_exp_with(x, count, hi, out, scratch.data());
}
inline void bfgs_update(const double *lambda0, const double *lambda1, double **H0, double **H1,
                        const double *F0, const double *F1, int L) {
  bfgs_scratch s;
  new_bfgs_scratch(s, constraint_count(L));
  bfgs_update_with(s, lambda0, lambda1, H0, H1, F0, F1, L);
  free_bfgs_scratch(s);
}

// A fixed number of worker threads (0: the default), with steps cut fine
// enough that the small tables of the tests are spread over them.
inline void use_threads(int count) {
  set_fine_split(count > 0);
  set_worker_threads(count);
}

// The refinement with the tool's own iteration cap, as one call.
inline int refine_estimate(double *p_hat, int L, int n, const double *Rh_hat,
                           const double *q0_hat, int **pair_index, const double *mu,
                           double **sigma) {
  return refine_estimate_capped(p_hat, L, n, Rh_hat, q0_hat, pair_index, mu, sigma,
                                refinement_iteration_cap, nullptr, nullptr, nullptr);
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Passes when the two doubles are identical to the last bit (signed zeros
// and NaN payloads included); prints both in hexadecimal otherwise.
inline ::testing::AssertionResult BitsEqual(double actual, double expected) {
  if (same_bits(actual, expected)) return ::testing::AssertionSuccess();
  char text[128];
  std::snprintf(text, sizeof text, "%a (%.17g), expected %a (%.17g)", actual, actual, expected,
                expected);
  return ::testing::AssertionFailure() << text;
}

inline bool same_bits(const Matrix &a, const Matrix &b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (int r = 0; r < a.rows(); r++)
    if (std::memcmp(a[r], b[r], sizeof(double) * static_cast<std::size_t>(a.cols())) != 0)
      return false;
  return true;
}

inline bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// The haplotype table (L x 2^L) and the locus-pair table (K x 2) of L loci.
inline IntMatrix haplotype_table(int L) {
  int H = power_of_two(L);
  IntMatrix hap(L, H);
  fill_haplotype_table(hap, L, H);
  return hap;
}

inline IntMatrix pair_table(int L) {
  IntMatrix pairs(pair_count(L), 2);
  build_pair_index(pairs, L);
  return pairs;
}

// A read-only stream over the given text, closed when it goes out of scope.
class TextFile {
 public:
  explicit TextFile(const std::string &text) : text_(text) {
    file_ = fmemopen(&text_[0], text_.size(), "r");
  }
  TextFile(const TextFile &) = delete;
  TextFile &operator=(const TextFile &) = delete;
  ~TextFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  std::FILE *get() const { return file_; }
  // For functions that close the stream themselves.
  std::FILE *release() {
    std::FILE *f = file_;
    file_ = nullptr;
    return f;
  }

 private:
  std::string text_;
  std::FILE *file_;
};

// Everything the call writes to standard output.
inline std::string captured_stdout(const std::function<void()> &call) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// The C library's pow and exp, called through pointers the compiler cannot
// see through, so that it can neither fold nor rewrite the calls.
inline double library_pow(double x, double y) {
  static double (*volatile fn)(double, double) = std::pow;
  return fn(x, y);
}

inline double library_exp(double x) {
  static double (*volatile fn)(double) = std::exp;
  return fn(x);
}

// The constraint matrix (M x H) that the row requirements and the weights
// r = 1 / Rh_hat describe: row j holds r[g] where haplotype g carries every
// allele that required[j] names, 0.0 elsewhere; the last row is all 1.0.
inline Matrix constraint_rows(const std::vector<double> &r, const std::vector<long long> &required,
                              int L) {
  int M = constraint_count(L), H = power_of_two(L);
  Matrix bsj(M, H);
  for (int j = 0; j < M; j++)
    for (long long g = 0; g < H; g++)
      bsj[j][g] = j == M - 1 ? 1.0 : (g & required[j]) == required[j] ? r[g] : 0.0;
  return bsj;
}

// What a call does when the k-th allocation from now on fails: status 0
// when it returned, 1 when it threw run_error, with the error's text and
// whether the console would wait for a key. Whatever the call still held
// is released from the thread's tracking list.
struct fault_outcome {
  int status;
  std::string out;
  bool waits;
};

inline fault_outcome run_with_failing_allocation(long long k, const std::function<void()> &call) {
  fault_outcome outcome{0, "", false};
  track_allocations_on_this_thread(1);
  set_allocation_fault(k);
  try {
    call();
  } catch (const run_error &e) {
    outcome = {1, e.what(), e.waits_for_key()};
  }
  set_allocation_fault(0);
  track_allocations_on_this_thread(0);
  return outcome;
}

// The text of the run_error a call throws; empty when it returns.
inline std::string error_of(const std::function<void()> &call) {
  try {
    call();
  } catch (const run_error &e) {
    return e.what();
  }
  return "";
}

// Deterministic values in [0, 1) from a seed and an index, for generated
// inputs that differ from case to case but never from run to run.
inline double uniform(unsigned seed, unsigned i) {
  unsigned long long x = (seed + 1ULL) * 0x9E3779B97F4A7C15ULL + (i + 1ULL) * 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 29;
  return static_cast<double>(x >> 11) / 9007199254740992.0;
}

// Allele counts of N pools of size n at L loci: each locus has a frequency of
// its own, scattered from pool to pool.
inline IntMatrix generated_counts(int N, int L, int n, unsigned seed) {
  IntMatrix counts(N, L);
  for (int k = 0; k < N; k++)
    for (int l = 0; l < L; l++) {
      double f = 0.15 + 0.7 * uniform(seed, 1000 + l) + 0.2 * (uniform(seed, k * 64 + l) - 0.5);
      f = f < 0 ? 0 : f > 1 ? 1 : f;
      counts[k][l] = static_cast<int>(2 * n * f);
    }
  return counts;
}

// The shapes (loci, pools, pool size) the stages are compared on: one and
// many loci, fewer pools than loci (singular covariances), a pool size of 1.
struct shape {
  int L, N, n;
};
const shape stage_shapes[] = {{1, 2, 1},   {1, 9, 210}, {2, 3, 10},  {3, 20, 60}, {4, 16, 210},
                              {4, 3, 50},  {5, 7, 3},   {6, 30, 100}, {8, 12, 50}, {10, 40, 40}};

// Every state a refinement's observer sees, in order: lambda0, lambda1, F0
// and H0 of each iteration, flattened.
struct trajectory {
  std::vector<std::vector<double>> states;
  static void record(void *context, long long, const double *lambda0, const double *lambda1,
                     const double *F0, double **H0, int M) {
    std::vector<double> s(lambda0, lambda0 + M);
    s.insert(s.end(), lambda1, lambda1 + M);
    s.insert(s.end(), F0, F0 + M);
    for (int i = 0; i < M; i++) s.insert(s.end(), H0[i], H0[i] + M);
    static_cast<trajectory *>(context)->states.push_back(s);
  }
};

}  // namespace unit

#endif
