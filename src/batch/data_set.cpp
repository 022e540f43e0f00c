// One data set of the batch: the console tool's readers and estimate, with
// every message collected and every failure caught at the folder's boundary.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <exception>
#include <new>

#include "batch.h"
#include "driver.h"
#include "linalg.h"
#include "model.h"
#include "normal.h"
#include "thresholds.h"

namespace {

// Thrown by the channel when a stage fails: it leaves the data set, whose
// storage is then released from the thread's tracking list.
struct data_set_failure {};

void collect(void *context, const char *text) {
  static_cast<std::string *>(context)->append(text);
}

[[noreturn]] void leave(void *context, const char *message) {
  collect(context, message);
  throw data_set_failure{};
}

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

std::string path_in(const std::string &folder, const char *name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string file_reason(const std::string &folder, const char *name, const char *message) {
  std::FILE *file = std::fopen(path_in(folder, name).c_str(), "r");
  if (file != nullptr) {
    std::fclose(file);
    return "";
  }
  return std::string(message) + " (" + std::strerror(errno) + ")";
}

// Why a folder or one of its files cannot be read, in the words of the
// system, before the console tool's own message would say only "Can't open".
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
  std::FILE *file = std::fopen(path_in(folder, "real_data.txt").c_str(), "r");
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

// The console tool's run after its prompt, without the report.
void estimate_folder(const char *folder, const batch_options &options,
                     data_set_progress *progress, data_set_result &result, std::string &warnings) {
  std::FILE *file = open_parameters(folder);
  parameter_field fields[3];
  int n, N, L;
  read_parameters(file, fields, n, N, L);
  warnings = unread_fields(fields);
  // The memory was granted by the schedule, against what the others hold.
  if (check_parameter_ranges(fields, n, N, L) != 0) fail_run("", 0);
  result.parameters_read = 1;
  result.n = n;
  result.N = N;
  result.L = L;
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
  add_message(warnings, unread_values(folder, N, L));
}

}  // namespace

int scan_parameters(const std::string &folder, int &n, int &N, int &L) {
  std::string path = path_in(folder, "para.txt");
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
  return !fields[0].out_of_range && !fields[1].out_of_range && !fields[2].out_of_range &&
         n >= 1 && n <= 1073741823 && N >= 2 && L >= 1 && L <= max_loci;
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
  auto start = std::chrono::steady_clock::now();
  std::string text;
  run_channel channel = {collect, leave, &text};
  set_run_channel(&channel);
  track_allocations_on_this_thread(1);
  result = data_set_result();
  std::string unreadable = unreadable_folder(folder), warnings;
  try {
    if (!unreadable.empty()) {
      text = unreadable;
      throw data_set_failure{};
    }
    estimate_folder(folder.c_str(), options, progress, result, warnings);
  } catch (const data_set_failure &) {
    result.status = data_set_error;
    const char data_message[] = "Can not open real_data.txt!\n";
    if (text == data_message) {
      std::string reason = file_reason(folder, "real_data.txt", "Can not open real_data.txt!");
      if (!reason.empty()) text = reason;
    }
    result.message = one_line(text);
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
  }
  track_allocations_on_this_thread(0);  // releases what a failure left
  set_run_channel(nullptr);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  result.seconds = took.count();
}
