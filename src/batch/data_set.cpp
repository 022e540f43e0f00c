// One data set of the batch: the console tool's readers and estimate, with
// every failure caught at the folder's boundary.
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "batch.h"
#include "driver.h"
#include "linalg.h"
#include "model.h"
#include "normal.h"
#include "thresholds.h"

namespace {

// A message as one line of the summary: line ends become "; ", tabs blanks.
std::string one_line(const std::string &text) {
  std::string line;
  int pending_break = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      pending_break = !line.empty();
      continue;
    }
    if (pending_break) line += "; ";
    pending_break = 0;
    line.push_back(c == '\t' ? ' ' : c);
  }
  return line;
}

void observe(void *context, long long iteration, const double *, const double *, const double *,
             double **, int) {
  static_cast<data_set_progress *>(context)->iterations.store(iteration,
                                                              std::memory_order_relaxed);
}

// Allele and pair frequencies of a table p over the 2^L haplotypes.
void table_moments(data_set_result &result, const double *p, int L) {
  int M = feature_count(L);
  long long H = 1LL << L;
  std::vector<double> mu(M), scratch(H);
  double total = feature_moments(mu.data(), p, scratch.data(), L);
  (void)total;
  result.f.assign(L, 0.0);
  result.P.assign(static_cast<std::size_t>(L) * L, 0.0);
  for (int j = 0; j < L; j++) result.f[j] = result.P[j * L + j] = mu[j];
  for (int k = 0; k < L; k++)
    for (int j = 0; j < k; j++)
      result.P[j * L + k] = result.P[k * L + j] = mu[L + pair_feature(j, k)];
}

// The approximate log-likelihood of the console estimate, on the same
// scale as the likelihood fit's, so the two can be set side by side.
double console_log_likelihood(const run_workspace &w, const data_set_result &result) {
  pool_data data;
  data.N = w.N;
  data.L = w.L;
  data.pool_size.assign(w.N, w.n);
  data.count.resize(static_cast<std::size_t>(w.N) * w.L);
  for (int i = 0; i < w.N; i++)
    for (int j = 0; j < w.L; j++) data.count[static_cast<std::size_t>(i) * w.L + j] = w.allele_counts[i][j];
  return moment_log_likelihood(sufficient_statistics(data), result.f.data(), result.P.data(), w.L,
                               nullptr);
}

void keep_estimate(const run_workspace &w, data_set_result &result) {
  result.status = data_set_ok;
  result.L = w.L;
  result.frequency.assign(w.p_hat, w.p_hat + w.H);
  result.first_stage.assign(w.q0_hat, w.q0_hat + w.H);
  result.max_allele_gap = max_allele_gap(w.p_hat, w.mu, w.L, w.n);
  table_moments(result, w.p_hat, w.L);
  result.log_likelihood = console_log_likelihood(w, result);
  if (result.outcome.stop == stop_cap)
    result.message = "refinement stopped without converging after " +
                     std::to_string(result.outcome.iterations) + " iterations";
}

std::string refusal_reason(int status, const run_workspace &w) {
  if (status != refused_estimate_not_finite)
    return "a first-stage weight is below 1e-6, so the refinement cannot start";
  for (int h = 0; h < w.H; h++)
    if (std::isinf(w.Rh_hat[h]))
      return "a first-stage weight is infinite, so the refined frequencies are not numbers";
  return "the refined frequencies are not numbers";
}

// The console tool's run after its prompt, without the report.
void estimate_folder(const char *folder, const batch_options &options,
                     data_set_progress *progress, data_set_result &result) {
  std::FILE *file = open_parameters(folder);
  parameter_field fields[3];
  int n, N, L;
  read_parameters(file, fields, n, N, L);
  check_parameters(fields, n, N, L);
  std::vector<int> sizes;
  if (read_pool_sizes(folder, N, n, sizes))
    for (int i = 0; i < N; i++)
      if (sizes[i] != n)
        throw run_error(format_text(
            "pool_sizes.txt: pool %d has %d individuals, not the %d of para.txt; "
            "--method maxent takes one pool size for all pools: use --method ml\n",
            i + 1, sizes[i], n));
  long long cap = options.max_iterations > 0 ? options.max_iterations : refinement_iteration_cap;
  run_workspace w;
  allocate_run_workspace(w, n, N, L);
  pool_data_reader read_data = options.counts ? read_pool_count_data : read_pool_data;
  int status = estimate_haplotypes(w, folder, read_data, cap, &result.outcome,
                                   progress != nullptr ? observe : nullptr, progress);
  if (status == 0) {
    keep_estimate(w, result);
  } else {
    result.status = data_set_refused;
    result.message = refusal_reason(status, w);
  }
  free_run_workspace(w);
}

// Largest |allele frequency of p - the pools' observed mean|.
double observed_allele_gap(const std::vector<double> &f, const pool_data &data) {
  std::vector<double> mean = observed_allele_means(data);
  double gap = 0.0;
  for (int j = 0; j < data.L; j++) {
    if (mean[j] != mean[j]) continue;  // never observed
    double d = std::fabs(f[j] - mean[j]);
    if (d > gap || d != d) gap = d;
  }
  return gap;
}

void fit_pool_data(const pool_data &data, const batch_options &options, data_set_result &result);

// The likelihood fit of a folder: sizes, values with missing ones, the fit.
void estimate_folder_ml(const char *folder, const batch_options &options,
                        data_set_result &result) {
  std::FILE *file = open_parameters(folder);
  parameter_field fields[3];
  int n, N, L;
  read_parameters(file, fields, n, N, L);
  check_parameters(fields, n, N, L);
  std::vector<int> sizes;
  read_pool_sizes(folder, N, n, sizes);
  pool_data data;
  read_folder_pool_data(folder, N, L, sizes, options.counts, data);
  fit_pool_data(data, options, result);
}

// The likelihood fit of pool data already read, into the result.
void fit_pool_data(const pool_data &data, const batch_options &options, data_set_result &result) {
  int L = data.L;
  ml_options fit_options;
  fit_options.max_iterations = options.max_iterations;
  ml_estimate fit;
  fit_ml(data, fit_options, fit);
  result.status = data_set_ok;
  result.method_ml = 1;
  result.L = L;
  result.frequency = std::move(fit.p);
  result.se = std::move(fit.se);
  result.f = fit.f;
  result.P = std::move(fit.P);
  result.cov = std::move(fit.cov);
  result.log_likelihood = fit.log_likelihood;
  result.outcome.iterations = fit.iterations;
  result.ml_stopped = fit.stop;
  result.max_allele_gap = observed_allele_gap(fit.f, data);
  if (fit.stop == ml_cap)
    result.message = "likelihood fit stopped without converging after " +
                     std::to_string(fit.iterations) + " iterations";
  else if (fit.stop == ml_stalled)
    result.message = "likelihood fit stalled after " + std::to_string(fit.iterations) +
                     " iterations: no step along the search direction improved it";
}

// Why maxent cannot take the window, or empty: it needs one pool size and a
// value in every pool at every site.
std::string maxent_refusal(const pool_data &d, const std::vector<std::string> &pools) {
  for (int i = 1; i < d.N; i++)
    if (d.pool_size[i] != d.pool_size[0])
      return "pools differ in size (" + pools[0] + ": " + std::to_string(d.pool_size[0]) + ", " +
             pools[i] + ": " + std::to_string(d.pool_size[i]) +
             " individuals); maxent needs one pool size: use --method ml";
  for (int i = 0; i < d.N; i++)
    for (int j = 0; j < d.L; j++)
      if (std::isnan(d.count[static_cast<std::size_t>(i) * d.L + j])) {
        const pool_marker &m = d.markers[j];
        std::string where = m.pos >= 0 ? m.chrom + ":" + std::to_string(m.pos) : m.id;
        return "pool " + pools[i] + " has no value at " + where +
               "; maxent needs a value in every pool: use --method ml";
      }
  return "";
}

// maxent on a window: the counts trunc(c), as the folder reader takes them.
void estimate_window(const pool_data &d, const std::vector<std::string> &pools,
                     const batch_options &options, data_set_progress *progress,
                     data_set_result &result) {
  std::string refusal = maxent_refusal(d, pools);
  if (!refusal.empty()) {
    result.status = data_set_refused;
    result.message = refusal;
    return;
  }
  long long cap = options.max_iterations > 0 ? options.max_iterations : refinement_iteration_cap;
  run_workspace w;
  allocate_run_workspace(w, d.pool_size[0], d.N, d.L);
  for (int i = 0; i < d.N; i++)
    for (int j = 0; j < d.L; j++)
      w.allele_counts[i][j] =
          static_cast<int>(std::trunc(d.count[static_cast<std::size_t>(i) * d.L + j]));
  int status = estimate_from_counts(w, cap, &result.outcome,
                                    progress != nullptr ? observe : nullptr, progress);
  if (status == 0) {
    keep_estimate(w, result);
  } else {
    result.status = data_set_refused;
    result.message = refusal_reason(status, w);
  }
  free_run_workspace(w);
}

// Runs `estimate` inside the data set's boundary: its failures caught, its
// storage released.
template <typename Estimate>
void run_bounded(Estimate estimate, const batch_options &options, data_set_result &result) {
  auto start = std::chrono::steady_clock::now();
  track_allocations_on_this_thread(1);
  result = data_set_result();
  result.method_ml = options.method_ml;
  try {
    estimate();
  } catch (const run_error &e) {
    result.status = data_set_error;
    result.message = one_line(e.what());
  } catch (const std::bad_alloc &) {
    result.status = data_set_error;
    result.message = "out of memory";
  } catch (const std::exception &e) {
    result.status = data_set_error;
    result.message = one_line(e.what());
  }
  if (result.status != data_set_ok) {
    result.frequency.clear();
    result.first_stage.clear();
    result.se.clear();
  }
  track_allocations_on_this_thread(0);  // releases what a failure left
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  result.seconds = took.count();
}

}  // namespace

double max_allele_gap(const double *p_hat, const double *mu, int L, int n) {
  int H = power_of_two(L);
  double two_n = static_cast<double>(2 * n), gap = 0.0;
  for (int j = 0; j < L; j++) {
    double implied = 0.0;
    for (int h = 0; h < H; h++)
      if ((h >> j) & 1) implied = implied + p_hat[h];
    double d = std::fabs(implied - mu[j] / two_n);
    if (d > gap || d != d) gap = d;  // a NaN stays
  }
  return gap;
}

void run_data_set(const std::string &folder, const batch_options &options,
                  data_set_progress *progress, data_set_result &result) {
  run_bounded(
      [&] {
        if (options.method_ml)
          estimate_folder_ml(folder.c_str(), options, result);
        else
          estimate_folder(folder.c_str(), options, progress, result);
      },
      options, result);
}

void run_window(const pool_data &window, const std::vector<std::string> &pools,
                const batch_options &options, data_set_progress *progress,
                data_set_result &result) {
  run_bounded(
      [&] {
        if (options.method_ml)
          fit_pool_data(window, options, result);
        else
          estimate_window(window, pools, options, progress, result);
      },
      options, result);
}
