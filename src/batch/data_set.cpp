// One data set of the batch: the console tool's readers and estimate, with
// every failure caught at the folder's boundary.
#include <chrono>
#include <cmath>
#include <exception>
#include <new>

#include "batch.h"
#include "driver.h"
#include "linalg.h"
#include "model.h"
#include "normal.h"
#include "pool_data.h"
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

void keep_estimate(const run_workspace &w, data_set_result &result) {
  result.status = data_set_ok;
  result.L = w.L;
  result.frequency.assign(w.p_hat, w.p_hat + w.H);
  result.first_stage.assign(w.q0_hat, w.q0_hat + w.H);
  result.max_allele_gap = max_allele_gap(w.p_hat, w.mu, w.L, w.n);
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

// Why maxent cannot take the window, or empty: it needs one pool size and a
// value in every pool at every site.
std::string maxent_refusal(const pool_data &d, const std::vector<std::string> &pools) {
  for (int i = 1; i < d.N; i++)
    if (d.pool_size[i] != d.pool_size[0])
      return "pools differ in size (" + pools[0] + ": " + std::to_string(d.pool_size[0]) + ", " +
             pools[i] + ": " + std::to_string(d.pool_size[i]) +
             " individuals); maxent needs one pool size";
  for (int i = 0; i < d.N; i++)
    for (int j = 0; j < d.L; j++)
      if (std::isnan(d.count[static_cast<std::size_t>(i) * d.L + j])) {
        const pool_marker &m = d.markers[j];
        std::string where = m.pos >= 0 ? m.chrom + ":" + std::to_string(m.pos) : m.id;
        return "pool " + pools[i] + " has no value at " + where +
               "; maxent needs a value in every pool";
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
void run_bounded(Estimate estimate, data_set_result &result) {
  auto start = std::chrono::steady_clock::now();
  track_allocations_on_this_thread(1);
  result = data_set_result();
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
  run_bounded([&] { estimate_folder(folder.c_str(), options, progress, result); }, result);
}

void run_window(const pool_data &window, const std::vector<std::string> &pools,
                const batch_options &options, data_set_progress *progress,
                data_set_result &result) {
  run_bounded([&] { estimate_window(window, pools, options, progress, result); }, result);
}
