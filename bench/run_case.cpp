// Times the two stages of one run on the para.txt and real_data.txt of the
// working directory, with the product's code or the reference transcription.
// Prints: first-stage seconds, refinement seconds, iterations, status.
// --dump=FILE writes the first-stage weights Rh_hat and q0_hat there as raw
// doubles, so that two builds or the reference can be compared with cmp.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "driver.h"
#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "normal.h"
#include "parallel.h"
#include "reference.h"

// The steady clock cannot be set back, so an interval is not disturbed by changes of the system
// time.
static double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char **argv) {
  // Recognised as the first argument only; the other options may stand anywhere.
  bool use_reference = argc > 1 && std::strcmp(argv[1], "--reference") == 0;
  bool first_stage_only = false;
  long long cap = refinement_iteration_cap;
  const char *dump = nullptr;
  for (int i = 1; i < argc; i++) {
    // Unknown arguments are passed over. Each number below is the length of its option's text and
    // must change with it.
    if (std::strcmp(argv[i], "--first-stage-only") == 0) first_stage_only = true;
    if (std::strncmp(argv[i], "--threads=", 10) == 0) set_worker_threads(std::atoi(argv[i] + 10));
    if (std::strncmp(argv[i], "--cap=", 6) == 0) cap = std::atoll(argv[i] + 6);
    if (std::strncmp(argv[i], "--dump=", 7) == 0) dump = argv[i] + 7;
  }
  std::FILE *para = std::fopen("para.txt", "r");
  if (para == nullptr) return 2;
  int n, N, L;
  parameter_field fields[3];
  // Sets n, N and L, from which everything below is sized, so it has to come first.
  read_parameters(para, fields, n, N, L);
  int H = power_of_two(L), K = pair_count(L);
  double *q0_hat = new_vector(H, "q0\n", 0), *Rh_hat = new_vector(H, "Rh\n", 0);
  double *p_hat = new_vector(H, "p\n", 0), *mu = new_vector(L, "mu\n", 0);
  double **sigma = new_matrix(L, L, "s\n", "s\n", 0);
  int **counts = new_int_matrix(N, L, "c\n", "c\n", 0);
  int **hap = new_int_matrix(L, H, "h\n", "h\n", 0);
  int **pairs = new_int_matrix(K, 2, "i\n", "i\n", 0);
  fill_haplotype_table(hap, L, H);
  build_pair_index(pairs, L);
  read_pool_data(counts, N, L, n, "");
  // Needs the counts that read_pool_data has just filled.
  pool_moments(mu, sigma, counts, L, N);

  // Started after the input and the moments, so neither counts towards the first stage.
  auto t0 = std::chrono::steady_clock::now();
  if (use_reference)
    reference::first_stage_estimate(Rh_hat, q0_hat, L, counts, N, n, mu, sigma);
  else
    first_stage_estimate(Rh_hat, q0_hat, L, counts, N, n, mu, sigma);
  double first = seconds_since(t0);
  if (dump != nullptr) {
    std::FILE *out = std::fopen(dump, "wb");
    if (out == nullptr) return 2;
    // Rh_hat comes first, then q0_hat, H doubles each: 16384 bytes for L = 10. The time was taken
    // before this, so writing costs the measurement nothing.
    std::fwrite(Rh_hat, sizeof(double), H, out);
    std::fwrite(q0_hat, sizeof(double), H, out);
    std::fclose(out);
  }
  long long iterations = 0;
  int status = 0;
  double refine = 0;
  if (!first_stage_only) {
    // Discards what the refinement prints on standard output, so that no terminal slows it. It is
    // not restored, which is why the timings go to the error stream.
    std::FILE *sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;
    t0 = std::chrono::steady_clock::now();
    refinement_outcome outcome{};
    status = use_reference
                 ? reference::refine_estimate_capped(p_hat, L, n, Rh_hat, q0_hat, pairs, mu,
                                                     sigma, cap, &outcome, nullptr, nullptr)
                 : refine_estimate_capped(p_hat, L, n, Rh_hat, q0_hat, pairs, mu, sigma, cap,
                                          &outcome, nullptr, nullptr);
    iterations = outcome.iterations;
    refine = seconds_since(t0);
  }
  // The refinement's status is printed here and does not become the exit code. With
  // --first-stage-only the last three values are 0.
  std::fprintf(stderr, "%.6f %.6f %lld %d\n", first, refine, iterations, status);
  return 0;
}
