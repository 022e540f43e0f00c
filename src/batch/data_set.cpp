// One data set of the batch: the console tool's readers and estimate, with
// every failure caught at the folder's boundary.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "batch.h"
#include "ml_bootstrap.h"
#include "ml_intervals.h"
#include "io.h"
#include "genome.h"
#include "linalg.h"
#include "long_window.h"
#include "model.h"
#include "normal.h"
#include "thresholds.h"

#include <sys/stat.h>
#include <unistd.h>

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
  data_set_progress &progress = *static_cast<data_set_progress *>(context);
  progress.iterations.store(iteration, std::memory_order_relaxed);
  if (iteration % progress_step == 0 && progress.changed != nullptr)
    progress.changed(progress.context);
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
  moments_to_fP(result.f.data(), result.P.data(), mu.data(), L);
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
  for (int j = 0; j < w.L; j++) result.pool_mean.push_back(w.mu[j] / static_cast<double>(2 * w.n));
  result.log_likelihood = console_log_likelihood(w, result);
  if (result.outcome.stop == stop_cap)
    result.message = "refinement stopped without converging after " +
                     std::to_string(result.outcome.iterations) + " iterations";
}

std::string refusal_reason(int status) {
  switch (status) {
    case refused_weight_infinite:
      return "the pools' covariance is singular, so a first-stage weight is infinite and the "
             "refinement cannot start; --method ml fits such data";
    case refused_estimate_not_finite:
      return "the refined frequencies are not numbers";
    default:
      return "a first-stage weight is below 1e-6, so the refinement cannot start";
  }
}

// The estimate, or why the refinement gave none; the workspace is released.
void keep_outcome(int status, run_workspace &w, data_set_result &result) {
  if (status == 0) {
    keep_estimate(w, result);
  } else {
    result.status = data_set_refused;
    result.message = refusal_reason(status);
  }
  free_run_workspace(w);
}

// Asked without opening the file: a pipe is read once, by the run itself.
std::string file_reason(const std::string &folder, const char *name, const char *message) {
  std::string path = path_in_folder(folder, name);
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || access(path.c_str(), R_OK) == 0))
    return "";
  return std::string(message) + " (" + std::strerror(errno) + ")";
}

// Reads real_data.txt by read(); a file that cannot be opened is said in the
// words of the system, where the console tool's own message would say only
// "Can not open".
template <typename Read>
void with_data_file_reason(const char *folder, Read read) {
  try {
    read();
  } catch (const run_error &e) {
    if (e.kind() != error_kind::cannot_open) throw;
    std::string reason = file_reason(folder, "real_data.txt", "Can not open real_data.txt!");
    if (reason.empty()) throw;
    throw run_error(error_kind::cannot_open, reason);
  }
}

// Why a folder or its para.txt cannot be read, in the words of the system,
// where the console tool's own message would say only "Can't open".
std::string unreadable_folder(const std::string &folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return "no such folder";
    return std::string("cannot open the folder: ") + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  return file_reason(folder, "para.txt", "Can't open para.txt");
}

// The fields of para.txt that were not read: the run goes on with their
// defaults, as in the console tool, but says so.
std::string unread_fields(const parameter_field fields[3]) {
  static const char *const names[3] = {"pool size", "pool number", "loci"};
  static const char *const defaults[3] = {"210", "16", "4"};
  std::string which, values;
  int count = 0;
  for (int i = 0; i < 3; i++) {
    if (fields[i].read) continue;
    which += (count ? ", " : "") + std::string(names[i]);
    values += (count ? ", " : "") + std::string(defaults[i]);
    count++;
  }
  if (count == 0) return "";
  return "para.txt: " + which + (count == 1 ? " could not be read; the default " :
                                              " could not be read; the defaults ") +
         values + (count == 1 ? " is used" : " are used");
}

int is_value_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Values beyond the first N x L are never read: a pool number smaller than
// the data drops pools without a word from the console tool.
std::string unread_values(const std::string &folder, int N, int L) {
  std::string path = path_in_folder(folder, "real_data.txt");
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";  // read once only
  std::FILE *file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  long long wanted = static_cast<long long>(N) * L, values = 0;
  int c, inside = 0;
  while (values <= wanted && (c = std::getc(file)) != EOF) {
    if (is_value_space(c)) {
      inside = 0;
    } else if (!inside) {
      inside = 1;
      values++;
    }
  }
  std::fclose(file);
  if (values <= wanted) return "";
  return "real_data.txt holds more than pool number x loci = " + std::to_string(wanted) +
         " values; only the first " + std::to_string(wanted) + " were read";
}

void add_message(std::string &message, const std::string &more) {
  if (more.empty()) return;
  message += (message.empty() ? "" : "; ") + more;
}

// para.txt as the console tool reads it; fields left at their defaults
// become a warning. The maximum-entropy estimate's memory is granted by the
// schedule, against what the folders beside it hold, so only the ranges
// are checked here.
void read_folder_parameters(const char *folder, int check_memory, data_set_result &result,
                            std::string &warnings, int &n, int &N, int &L) {
  std::FILE *file = open_parameters(folder);
  parameter_field fields[3];
  read_parameters(file, fields, n, N, L);
  warnings = unread_fields(fields);
  if (check_memory) {
    check_parameters(fields, n, N, L);
  } else {
    std::string refusal = parameter_range_refusal(fields, n, N, L);
    if (!refusal.empty()) throw run_error(refusal);
  }
  result.parameters_read = 1;
  result.n = n;
  result.N = N;
  result.L = L;
}

// The console tool's run after its prompt, without the report.
void estimate_folder(const char *folder, const batch_options &options,
                     data_set_progress *progress, data_set_result &result, std::string &warnings) {
  int n, N, L;
  read_folder_parameters(folder, 0, result, warnings, n, N, L);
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
  with_data_file_reason(folder, [&] { read_data(w.allele_counts, w.N, w.L, w.n, folder); });
  int status = estimate_from_counts(w, cap, &result.outcome,
                                    progress != nullptr ? observe : nullptr, progress);
  keep_outcome(status, w, result);
  add_message(warnings, unread_values(folder, N, L));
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

void fit_pool_data(const pool_data &data, const batch_options &options, data_set_result &result,
                   data_set_progress *progress = nullptr);

// The loci (from 1) no pool observed, "3, 7", from the pools' means.
std::string unseen_loci(const std::vector<double> &pool_mean) {
  std::string unseen;
  for (std::size_t j = 0; j < pool_mean.size(); j++)
    if (pool_mean[j] != pool_mean[j]) unseen += (unseen.empty() ? "" : ", ") + std::to_string(j + 1);
  return unseen;
}

// What a fit that did not converge says; empty when it did.
std::string stop_message(ml_stop stop, long long iterations, double largest_gradient) {
  char gradient[32];
  std::snprintf(gradient, sizeof gradient, "%.3g", largest_gradient);
  if (stop == ml_cap)
    return "likelihood fit stopped without converging after " + std::to_string(iterations) +
           " iterations (largest projected gradient " + gradient + ")";
  if (stop == ml_stalled)
    return "likelihood fit stalled after " + std::to_string(iterations) +
           " iterations: no step along the search direction improved it (largest "
           "projected gradient " + gradient + ")";
  return "";
}

int has_observed_value(const pool_data &data) {
  for (double c : data.count)
    if (c == c) return 1;
  return 0;
}

void observe_fit(void *context, long long iteration) {
  static_cast<data_set_progress *>(context)->iterations.store(iteration, std::memory_order_relaxed);
}

// The likelihood fit of a folder: sizes, values with missing ones, the fit.
void estimate_folder_ml(const char *folder, const batch_options &options,
                        data_set_progress *progress, data_set_result &result,
                        std::string &warnings) {
  int n, N, L;
  read_folder_parameters(folder, 1, result, warnings, n, N, L);
  std::vector<int> sizes;
  read_pool_sizes(folder, N, n, sizes);
  for (int size : sizes)
    if (size != sizes[0]) result.n = -1;  // no one pool size to show
  if (result.n > 0) result.n = sizes[0];
  pool_data data;
  with_data_file_reason(folder,
                        [&] { read_folder_pool_data(folder, N, L, sizes, options.counts, data); });
  fit_pool_data(data, options, result, progress);
}

// The bootstrap's intervals of the haplotypes; returns a note when there
// are none, or some fell back to 0 to 1.
std::string add_bootstrap(const pool_data &data, const ml_estimate &fit,
                          const ml_options &fit_options, const batch_options &options,
                          data_set_result &result) {
  if (data.L > bootstrap_most_loci) {
    result.lower.assign(fit.p.size(), NAN);
    result.upper = result.lower;
    return "no bootstrap intervals above " + std::to_string(bootstrap_most_loci) + " loci";
  }
  ml_bootstrap b;
  bootstrap_intervals(data, fit, fit_options, options.bootstrap, options.seed, b);
  result.lower = std::move(b.lower);
  result.upper = std::move(b.upper);
  return b.unsolved ? "the haplotype intervals' linear programs did not finish: each is 0 to 1"
                    : "";
}

// The likelihood fit of pool data already read, into the result.
void fit_pool_data(const pool_data &data, const batch_options &options, data_set_result &result,
                   data_set_progress *progress) {
  int L = data.L;
  ml_options fit_options;
  fit_options.max_iterations = options.max_iterations;
  fit_options.select_drop = options.select_drop;
  if (options.prior_sd != 0.0) fit_options.prior_sd = options.prior_sd;
  if (progress != nullptr) {
    fit_options.observer = observe_fit;
    fit_options.context = progress;
  }
  if (!has_observed_value(data)) {
    result.status = data_set_refused;
    result.message = "no pool has a value at any locus: there is nothing to estimate";
    return;
  }
  ml_estimate fit;
  fit_ml(data, fit_options, fit);
  std::string bootstrap_note;
  if (options.bootstrap > 0) bootstrap_note = add_bootstrap(data, fit, fit_options, options, result);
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
  result.pool_mean = observed_allele_means(data);
  result.allele_lower.resize(L);
  result.allele_upper.resize(L);
  allele_intervals(data, result.allele_lower.data(), result.allele_upper.data());
  result.message = stop_message(fit.stop, fit.iterations, fit.largest_gradient);
  std::string unseen = unseen_loci(result.pool_mean);
  if (!unseen.empty())
    result.message += (result.message.empty() ? "" : "; ") +
                      std::string("no pool has a value at locus ") + unseen +
                      ": its allele is taken as 1/2, independent of the others";
  if (!bootstrap_note.empty())
    result.message += (result.message.empty() ? "" : "; ") + bootstrap_note;
}

// A window wider than the full family's: the likelihood fit of its
// candidate list, the candidates in the order of their haplotypes' bits.
void fit_long_pool_data(const pool_data &data, const batch_options &options,
                        data_set_result &result) {
  if (!has_observed_value(data)) {
    result.status = data_set_refused;
    result.message = "no pool has a value at any locus: there is nothing to estimate";
    return;
  }
  long_estimate e;
  estimate_long_window(data, options.prior_sd, e);
  int K = static_cast<int>(e.haplotypes.size());
  std::vector<int> order(K);
  for (int k = 0; k < K; k++) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&e](int a, int b) { return e.haplotypes[a] < e.haplotypes[b]; });
  result.status = data_set_ok;
  result.method_ml = 1;
  result.L = data.L;
  result.haplotypes.resize(K);
  result.frequency.resize(K);
  result.se.resize(K);
  result.candidate_cov.resize(static_cast<std::size_t>(K) * K);
  for (int k = 0; k < K; k++) {
    result.haplotypes[k] = e.haplotypes[order[k]];
    result.frequency[k] = e.fit.p[order[k]];
    result.se[k] = e.fit.se[order[k]];
    for (int c = 0; c < K; c++)
      result.candidate_cov[static_cast<std::size_t>(k) * K + c] =
          e.fit.cov[static_cast<std::size_t>(order[k]) * K + order[c]];
  }
  result.f = e.fit.f;
  result.P = e.fit.P;
  result.log_likelihood = e.fit.log_likelihood;
  result.outcome.iterations = e.fit.iterations;
  result.ml_stopped = e.fit.stop;
  result.listed_mass = e.listed_mass;
  result.pool_mean = observed_allele_means(data);
  result.allele_lower.resize(data.L);
  result.allele_upper.resize(data.L);
  allele_intervals(data, result.allele_lower.data(), result.allele_upper.data());
  result.max_allele_gap = observed_allele_gap(e.fit.f, data);
  result.message = stop_message(e.fit.stop, e.fit.iterations, e.fit.largest_gradient);
  std::string unseen = unseen_loci(result.pool_mean);
  if (!unseen.empty())
    result.message += (result.message.empty() ? "" : "; ") +
                      std::string("no pool has a value at locus ") + unseen +
                      ": the candidates' alleles there are not estimated from data";
  result.unexplained = result.max_allele_gap > long_settings.unexplained_gap;
  if (result.unexplained) {
    char gap[64];
    std::snprintf(gap, sizeof gap, "%.3g, above %g)", result.max_allele_gap,
                  long_settings.unexplained_gap);
    result.message += (result.message.empty() ? "" : "; ") +
                      std::string("the candidate list cannot explain the pools' allele "
                                  "frequencies (max_allele_gap ") + gap;
  }
}

// Why maxent cannot take the window, or empty: it needs one pool size and a
// value in every pool at every site.
std::string maxent_refusal(const pool_data &d, const std::vector<std::string> &pools) {
  for (int i = 1; i < d.N; i++)
    if (d.pool_size[i] != d.pool_size[0])
      return "pools differ in size (" + escape_name(pools[0]) + ": " +
             std::to_string(d.pool_size[0]) + ", " + escape_name(pools[i]) + ": " +
             std::to_string(d.pool_size[i]) +
             " individuals); maxent needs one pool size: use --method ml";
  for (int i = 0; i < d.N; i++)
    for (int j = 0; j < d.L; j++)
      if (std::isnan(d.count[static_cast<std::size_t>(i) * d.L + j])) {
        const pool_marker &m = d.markers[j];
        std::string where = m.pos >= 0 ? m.chrom + ":" + std::to_string(m.pos) : m.id;
        return "pool " + escape_name(pools[i]) + " has no value at " + escape_name(where) +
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
  keep_outcome(status, w, result);
}

// Runs `estimate` inside the data set's boundary: its failures caught, its
// storage released.
// A folder's warnings follow its message.
template <typename Estimate>
void run_bounded(Estimate estimate, const batch_options &options, data_set_result &result) {
  auto start = std::chrono::steady_clock::now();
  track_allocations_on_this_thread(1);
  result = data_set_result();
  result.method_ml = options.method_ml;
  std::string warnings;
  try {
    estimate(warnings);
  } catch (const run_error &e) {
    result.status = data_set_error;
    result.message = one_line(e.what());
  } catch (const std::bad_alloc &) {
    result.out_of_memory = 1;
    result.status = data_set_error;
    result.message = "out of memory";
  } catch (const std::exception &e) {
    result.status = data_set_error;
    result.message = one_line(e.what());
  }
  add_message(result.message, warnings);
  if (tracked_allocation_failed()) result.out_of_memory = 1;
  if (result.status != data_set_ok) {
    result.frequency.clear();
    result.first_stage.clear();
    result.se.clear();
    result.lower.clear();
    result.upper.clear();
  }
  track_allocations_on_this_thread(0);  // releases what a failure left
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  result.seconds = took.count();
}

}  // namespace

// Why maxent cannot take a study at all, said once before any window runs:
// pools of different sizes, or (on reading) a site without a value in some
// pool. Empty when it can.
static const char maxent_way_out[] =
    "; leave out --method maxent: the likelihood fit, the default for --vcf and --table, "
    "takes them";

std::string maxent_study_refusal(const pool_set &pools) {
  for (std::size_t i = 1; i < pools.size.size(); i++)
    if (pools.size[i] != pools.size[0])
      return "--method maxent needs one pool size, but pools differ (" + escape_name(pools.names[0]) +
             ": " + std::to_string(pools.size[0]) + ", " + escape_name(pools.names[i]) + ": " +
             std::to_string(pools.size[i]) + " individuals)" + maxent_way_out;
  return "";
}

std::string maxent_site_refusal(const genome_site &site, const pool_set &pools) {
  for (std::size_t i = 0; i < site.count.size(); i++)
    if (std::isnan(site.count[i])) {
      const pool_marker &m = site.marker;
      std::string where = m.pos >= 0 ? m.chrom + ":" + std::to_string(m.pos) : m.id;
      return "--method maxent needs a value in every pool at every site, but pool " +
             escape_name(pools.names[i]) + " has none at " + escape_name(where) +
             " (no reads, or a missing value)" + maxent_way_out;
    }
  return "";
}

int scan_parameters(const std::string &folder, int &n, int &N, int &L) {
  std::string path = path_in_folder(folder, "para.txt");
  struct stat info;
  // A pipe or a device is read only once, by the run itself.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  std::FILE *file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  parameter_field fields[3];
  read_parameter_fields(file, fields);
  std::fclose(file);
  n = fields[0].read ? fields[0].value : 210;
  N = fields[1].read ? fields[1].value : 16;
  L = fields[2].read ? fields[2].value : 4;
  return parameter_range_refusal(fields, n, N, L).empty();
}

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
      [&](std::string &warnings) {
        std::string unreadable = unreadable_folder(folder);
        if (!unreadable.empty()) throw run_error(unreadable);
        if (options.method_ml)
          estimate_folder_ml(folder.c_str(), options, progress, result, warnings);
        else
          estimate_folder(folder.c_str(), options, progress, result, warnings);
      },
      options, result);
}

void run_window(const pool_data &window, const std::vector<std::string> &pools,
                const batch_options &options, data_set_progress *progress,
                data_set_result &result) {
  run_bounded(
      [&](std::string &) {
        if (options.method_ml && window.L > long_settings.full_family_most_loci)
          fit_long_pool_data(window, options, result);
        else if (options.method_ml)
          fit_pool_data(window, options, result, progress);
        else
          estimate_window(window, pools, options, progress, result);
      },
      options, result);
}
