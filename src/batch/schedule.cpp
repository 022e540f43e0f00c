// Runs the folders on --threads threads. The folders near the head of the
// table's order are started largest first (by expected cost), each on one
// thread; the folder on the thread that holds the worker pool also uses
// every thread the others leave idle, so no core waits while work remains.
// A folder starts only when the memory it needs fits beside the folders
// running, and rows are written in the table's order as soon as a folder
// and all before it are done, so neither the bytes of the tables nor which
// folders fail depend on the thread count.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <mutex>
#include <set>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "batch.h"
#include "driver.h"
#include "model.h"
#include "parallel.h"

namespace {

// One folder of the run, in the table's order.
struct job {
  std::string name, shown;  // as given, and as the tables show it
  int scanned = 0, n = 0, N = 0, L = 0;
  double cost = 0.0;                           // expected work, for the order of starting
  long long need_alone = 0, need_wide = 0;     // memory at one thread, and at all of them
  long long result_bytes = 0;                  // the estimate held until its rows are out
};

struct batch_state {
  const batch_options *options;
  std::vector<job> jobs;
  std::vector<data_set_result> results;
  std::vector<char> started, done, retry_alone;
  std::size_t next_to_write = 0, first_unstarted = 0;
  std::size_t finished = 0;
  int failures = 0;
  int threads = 1;            // of the run, the pool's included
  int running = 0, serial_running = 0, alone_running = 0;
  int pool_taken = 0;         // a folder runs with the worker pool
  long long memory = 0;       // what the running folders may hold together
  long long reserved = 0;     // what the running folders were granted
  long long held = 0, held_limit = 0;  // estimates done or running, not yet written
  std::size_t window = 64;    // how far ahead of the first unwritten folder one may start
  std::FILE *table = nullptr, *summary = nullptr, *ld = nullptr, *alleles = nullptr;
  int write_failed = 0;       // a table could not take a row: no folder is started
  std::vector<data_set_progress> slots;
  // Guards everything above but the progress slots, the tables, the error
  // stream and with it the progress line; workers wait on `work`.
  std::mutex mutex;
  std::condition_variable work;
  int show_progress = 0;  // on a terminal, unless --quiet
  int progress_shown = 0;
};

// Sorted by the names as the tables show them, so that a table sorted by
// its first column (LC_ALL=C) is in this order; then every shard_count-th.
std::vector<std::string> shard_of(const batch_options &options) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const std::string &name : options.folders) sorted.push_back({escape_name(name), name});
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> mine;
  for (std::size_t i = 0; i < sorted.size(); i++)
    if (i % static_cast<std::size_t>(options.shard_count) ==
        static_cast<std::size_t>(options.shard_index))
      mine.push_back(sorted[i].second);
  return mine;
}

// The first stage takes about N·H·L² steps, each refinement iteration about
// H·M, and a refinement some hundreds of iterations.
double expected_cost(int N, int L) {
  double H = static_cast<double>(power_of_two(L)), M = constraint_count(L);
  return H * (static_cast<double>(N) * L * L + 300.0 * M) + 300.0 * M * M;
}

void plan_job(job &j) {
  j.shown = escape_name(j.name);
  j.scanned = scan_parameters(j.name, j.n, j.N, j.L);
  if (!j.scanned) return;
  j.cost = expected_cost(j.N, j.L);
  j.need_alone = peak_memory_bytes(j.N, j.L, 1);
  j.result_bytes = 2 * static_cast<long long>(power_of_two(j.L)) * 8;
}

// Address space the process has not used yet under its limit (ulimit -v);
// -1 when there is no limit.
long long address_space_room() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  long long used = 0;
  if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
    long long pages = 0;
    if (std::fscanf(statm, "%lld", &pages) == 1) used = pages * sysconf(_SC_PAGESIZE);
    std::fclose(statm);
  }
  long long room = static_cast<long long>(limit.rlim_cur) - used;
  return room > 0 ? room : 0;
}

// Address space a thread takes for itself: its stack and what the system
// and the allocator keep beside it.
long long thread_bytes() {
  rlimit stack;
  long long bytes = 8LL << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    bytes = static_cast<long long>(stack.rlim_cur);
  return bytes + (1LL << 20);
}

// Under an address-space limit every thread's stack counts against it, and
// the allocator would reserve 64 MB more for each thread's own arena: the
// threads share one arena then, and the run has no more threads than leave
// room for its largest folder, so that a folder that runs at one thread
// runs at any count.
int threads_within_limit(batch_state &s, int threads) {
  long long room = address_space_room();
  if (room < 0) return threads;
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 1);
#endif
  long long largest = 0;
  for (const job &j : s.jobs) largest = std::max(largest, j.need_alone);
  // workers and pool threads: 2t - 1 of them beside the calling thread
  long long fit = (room - largest) / (2 * thread_bytes());
  long long most = fit < 0 ? 1 : 1 + fit;
  return static_cast<int>(std::min<long long>(threads, std::max<long long>(most, 1)));
}

long long memory_for_folders(int threads) {
  long long available = available_memory_bytes(), room = address_space_room();
  long long memory = available > 0 ? available : LLONG_MAX / 4;
  if (room >= 0) {
    room -= 2LL * (threads - 1) * thread_bytes();
    if (room < 0) room = 0;
    if (room < memory) memory = room;
  }
  return memory;
}

void clear_progress(batch_state &s) {
  if (s.progress_shown) std::fputs("\r\033[K", stderr);
  s.progress_shown = 0;
}

void report_message(batch_state &s, std::size_t i) {
  const data_set_result &r = s.results[i];
  if (r.message.empty()) return;
  clear_progress(s);
  const char *kind = r.status == data_set_refused ? "refused: " : "";
  std::fprintf(stderr, "pooledhap-batch: %s: %s%s\n", s.jobs[i].shown.c_str(), kind,
               escape_name(r.message).c_str());
}

// Writes every finished folder that no unfinished one precedes.
void write_ready_rows(batch_state &s) {
  while (s.next_to_write < s.jobs.size() && s.done[s.next_to_write]) {
    std::size_t i = s.next_to_write++;
    report_message(s, i);  // in the tables' order, whatever the threads
    write_haplotype_rows(s.table, s.jobs[i].name, s.results[i], *s.options);
    if (s.summary != nullptr) write_summary_row(s.summary, s.jobs[i].name, s.results[i]);
    if (s.ld != nullptr) write_ld_rows(s.ld, s.jobs[i].name, s.results[i]);
    if (s.alleles != nullptr) write_allele_rows(s.alleles, s.jobs[i].name, s.results[i]);
    s.results[i] = data_set_result();  // its rows are out: free the estimate
    s.held -= s.jobs[i].result_bytes;
  }
  for (std::FILE *table : {s.table, s.summary, s.ld, s.alleles})
    if (table != nullptr && (std::fflush(table) != 0 || std::ferror(table))) s.write_failed = 1;
}

void draw_progress(batch_state &s);

// With the lock held.
void finish(batch_state &s, std::size_t i) {
  if (s.results[i].status != data_set_ok) s.failures++;
  s.done[i] = 1;
  s.finished++;
  write_ready_rows(s);
  if (s.show_progress) draw_progress(s);
}

// A folder whose need cannot fit even alone is refused without running.
void refuse_too_large(batch_state &s, std::size_t i) {
  const job &j = s.jobs[i];
  const long long MB = 1024 * 1024;
  data_set_result &r = s.results[i];
  r = data_set_result();
  r.status = data_set_error;
  r.parameters_read = 1;
  r.n = j.n;
  r.N = j.N;
  r.L = j.L;
  r.message = "para.txt: " + std::to_string(j.L) + (j.L == 1 ? " locus and " : " loci and ") +
              std::to_string(j.N) + " pools need " + std::to_string((j.need_alone + MB - 1) / MB) +
              " MB of memory, but only " + std::to_string(s.memory / MB) +
              " MB can be had (available memory, address-space limit)";
  s.started[i] = 1;
  s.held += j.result_bytes;
  finish(s, i);
}

struct pick {
  std::size_t index;
  int wide;  // runs with the worker pool
  long long need;
};

// The costliest folder not yet started among the next `window` in the
// table's order, or none; a folder that must wait for memory or for the
// held estimates to be written holds up those behind it, so that whether
// a folder runs never depends on the thread count.
int admit(batch_state &s, std::size_t best, pick &chosen);

int choose(batch_state &s, pick &chosen) {
  while (s.first_unstarted < s.jobs.size() && s.started[s.first_unstarted]) s.first_unstarted++;
  std::size_t end = std::min(s.jobs.size(), s.next_to_write + s.window);
  std::size_t best = s.jobs.size();
  for (std::size_t i = s.first_unstarted; i < end; i++) {
    if (s.started[i]) continue;
    if (s.retry_alone[i]) {  // failed for memory beside others: runs alone
      best = i;
      break;
    }
    if (best == s.jobs.size() || s.jobs[i].cost > s.jobs[best].cost) best = i;
  }
  if (best == s.jobs.size()) return 0;
  const job &j = s.jobs[best];
  if (s.alone_running) return 0;
  if (s.retry_alone[best]) {
    if (s.running > 0) return 0;
    chosen = {best, 0, 0};
    return 1;
  }
  if (j.need_alone > s.memory) {
    chosen = {best, -1, 0};
    return 1;
  }
  if (best != s.next_to_write && s.held + j.result_bytes > s.held_limit) {
    // Only the first unwritten folder lets the held estimates out.
    if (s.next_to_write >= s.jobs.size() || s.started[s.next_to_write]) return 0;
    best = s.next_to_write;
  }
  return admit(s, best, chosen);
}

int admit(batch_state &s, std::size_t best, pick &chosen) {
  const job &j = s.jobs[best];
  if (j.need_alone > s.memory) {
    chosen = {best, -1, 0};
    return 1;
  }
  int wide = !s.pool_taken && s.threads > 1 && s.reserved + j.need_wide <= s.memory;
  long long need = wide ? j.need_wide : j.need_alone;
  if (s.reserved + need > s.memory) return 0;
  chosen = {best, wide, need};
  return 1;
}

void update_job_limit(batch_state &s) {
  int free_threads = s.threads - s.serial_running;
  limit_job_threads(free_threads > 1 ? free_threads : 1);
}

void take_folders(batch_state &s, int slot) {
  data_set_progress &progress = s.slots[slot];
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    pick p{};
    while (!s.write_failed && s.first_unstarted < s.jobs.size() && !choose(s, p)) {
      if (s.first_unstarted >= s.jobs.size()) break;
      s.work.wait(lock);
    }
    if (s.write_failed || s.first_unstarted >= s.jobs.size()) break;
    std::size_t i = p.index;
    if (p.wide < 0) {
      refuse_too_large(s, i);
      s.work.notify_all();
      continue;
    }
    int alone = s.retry_alone[i];
    s.started[i] = 1;
    s.running++;
    s.alone_running += alone;
    s.reserved += p.need;
    if (!s.retry_alone[i]) s.held += s.jobs[i].result_bytes;
    if (p.wide)
      s.pool_taken = 1;
    else
      s.serial_running++;
    update_job_limit(s);
    lock.unlock();
    progress.iterations.store(0, std::memory_order_relaxed);
    progress.folder.store(static_cast<int>(i), std::memory_order_relaxed);
    set_serial_on_this_thread(p.wide || alone ? 0 : 1);
    if (alone) limit_job_threads(s.threads);
    run_data_set(s.jobs[i].name, *s.options, &progress, s.results[i]);
    set_serial_on_this_thread(1);
    progress.folder.store(-1, std::memory_order_relaxed);
    lock.lock();
    s.running--;
    s.alone_running -= alone;
    s.reserved -= p.need;
    if (p.wide)
      s.pool_taken = 0;
    else
      s.serial_running--;
    update_job_limit(s);
    // Storage refused beside other folders says nothing about the folder:
    // it runs again with the machine to itself.
    if (s.results[i].out_of_memory && !alone && !s.retry_alone[i]) {
      s.retry_alone[i] = 1;
      s.started[i] = 0;
      if (i < s.first_unstarted) s.first_unstarted = i;
    } else {
      finish(s, i);
    }
    s.work.notify_all();
  }
  s.work.notify_all();
}

void run_workers(batch_state &s, int workers) {
  std::vector<std::thread> pool;
  // A thread the system will not give (a process or memory limit) is done
  // without: the folders are shared by those that run.
  for (int t = 1; t < workers; t++) {
    try {
      pool.emplace_back([&s, t] {
        set_serial_on_this_thread(1);
        take_folders(s, t);
      });
    } catch (const std::exception &) {
      break;
    }
  }
  take_folders(s, 0);
  set_serial_on_this_thread(0);
  for (std::thread &t : pool) t.join();
}

// Folders done out of all, and the running refinement with the most
// iterations, once it has run progress_step of them; one column short of the
// terminal's width, so that it never wraps to a new line. Drawn on events,
// with the lock held: a folder done, a refinement another progress_step
// iterations further.
void draw_progress(batch_state &s) {
  std::string line = std::to_string(s.finished) + "/" + std::to_string(s.jobs.size()) +
                     " folders done";
  long long most = 0;
  int folder = -1;
  for (data_set_progress &p : s.slots) {
    int f = p.folder.load(std::memory_order_relaxed);
    long long it = p.iterations.load(std::memory_order_relaxed);
    if (f >= 0 && it > most) most = it, folder = f;
  }
  if (folder >= 0 && most >= progress_step) {
    const std::string &name = s.jobs[folder].shown;
    line += ", " + (name.size() > 40 ? "..." + name.substr(name.size() - 37) : name) + ": " +
            std::to_string(most) + " iterations";
  }
  std::fprintf(stderr, "\r%s\033[K", fit_progress_line(line).c_str());
  std::fflush(stderr);
  s.progress_shown = 1;
}

// A refinement has run another progress_step iterations.
void refinement_moved(void *context) {
  batch_state &s = *static_cast<batch_state *>(context);
  std::lock_guard<std::mutex> lock(s.mutex);
  draw_progress(s);
}

void run_folders(batch_state &s) {
  s.show_progress = !s.options->quiet && isatty(STDERR_FILENO);
  if (s.show_progress)
    for (data_set_progress &p : s.slots) {
      p.changed = refinement_moved;
      p.context = &s;
    }
  int workers = s.threads;
  if (static_cast<std::size_t>(workers) > s.jobs.size()) workers = static_cast<int>(s.jobs.size());
  set_worker_threads(s.threads);
  run_workers(s, workers > 0 ? workers : 1);
  stop_workers();
  limit_job_threads(0);
  std::lock_guard<std::mutex> lock(s.mutex);
  clear_progress(s);
}

// The inputs the outputs must not replace.
std::vector<std::string> input_files(const std::vector<std::string> &folders) {
  std::vector<std::string> inputs;
  for (const std::string &folder : folders) {
    std::string base = folder.back() == '/' ? folder : folder + "/";
    inputs.push_back(base + "para.txt");
    inputs.push_back(base + "real_data.txt");
    inputs.push_back(base + "pool_sizes.txt");
  }
  return inputs;
}

// Two names of one folder would run it twice under two keys.
std::string duplicate_folder(const std::vector<job> &jobs) {
  std::vector<std::pair<std::string, std::size_t>> real;
  for (std::size_t i = 0; i < jobs.size(); i++) {
    char resolved[PATH_MAX];
    real.push_back({realpath(jobs[i].name.c_str(), resolved) != nullptr
                        ? std::string(resolved)
                        : "\x01" + jobs[i].name,  // missing: only the same name repeats it
                    i});
  }
  std::sort(real.begin(), real.end());
  for (std::size_t k = 1; k < real.size(); k++)
    if (real[k].first == real[k - 1].first) {
      std::size_t a = std::min(real[k - 1].second, real[k].second),
                  b = std::max(real[k - 1].second, real[k].second);
      if (jobs[a].name == jobs[b].name) return "folder " + jobs[a].shown + " is named twice";
      return "folders " + jobs[a].shown + " and " + jobs[b].shown + " are the same folder";
    }
  return "";
}

// A table is replaced only by a run that has every folder it holds: rows of
// folders this run does not have would be lost (a list cut into pieces by
// xargs, a different shard, a typing error). Anything else under the name
// is no table of this program and is left alone.
std::string replaced_rows(const std::string &path, const char *header,
                          const std::set<std::string> &shown) {
  if (is_standard_output(path)) return "";
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return "";
  std::FILE *file = open_table_for_reading(path);
  if (file == nullptr) return "";
  std::string line, problem;
  int c, first = 1;
  while (problem.empty() && (c = std::getc(file)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (first) {
      if (line + "\n" != header) problem = path + " exists and is not a table that this run writes";
      first = 0;
    } else {
      std::string folder = line.substr(0, line.find('\t'));
      if (!shown.count(folder))
        problem = path + " holds rows of folder " + folder +
                  ", which this run does not have; they would be lost";
    }
    line.clear();
  }
  if (problem.empty() && (first || !line.empty()))
    problem = path + " exists and is not a table that this run writes";
  std::fclose(file);
  if (!problem.empty())
    problem += " (remove it, name another file, or give every folder, e.g. with --folders-from)";
  return problem;
}

int refuse(const std::string &message, int status) {
  std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
  return status;
}

// Everything that can make the run write what it should not is refused
// before any file is opened.
int check_run(batch_state &s, const batch_options &options) {
  std::string problem = duplicate_folder(s.jobs);
  if (!problem.empty()) return refuse(problem, 2);
  std::vector<std::string> outputs = {options.output}, names;
  if (!options.summary.empty()) outputs.push_back(options.summary);
  if (!options.ld.empty()) outputs.push_back(options.ld);
  if (!options.alleles.empty()) outputs.push_back(options.alleles);
  for (const job &j : s.jobs) names.push_back(j.name);
  // A table written over an input or over the other table destroys what
  // the run reads or writes.
  problem = output_conflict(outputs, input_files(names));
  if (!problem.empty()) return refuse(problem, 2);
  std::set<std::string> shown;
  for (const job &j : s.jobs) shown.insert(j.shown);
  std::string headers[4];
  for (int t = 0; t < 4; t++) {
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *memory = open_memstream(&text, &size);
    if (memory == nullptr) return refuse("out of memory", 1);
    if (t == 0) write_haplotype_header(memory, options);
    if (t == 1) write_summary_header(memory);
    if (t == 2) write_ld_header(memory);
    if (t == 3) write_allele_header(memory);
    std::fclose(memory);
    headers[t] = text;
    std::free(text);
  }
  const std::string *paths[4] = {&options.output, &options.summary, &options.ld,
                                 &options.alleles};
  for (int t = 0; t < 4 && problem.empty(); t++)
    if (!paths[t]->empty()) problem = replaced_rows(*paths[t], headers[t].c_str(), shown);
  if (!problem.empty()) return refuse(problem, 2);
  return 0;
}

}  // namespace

// The columns the terminal shows, 80 when it does not say.
static int terminal_width() {
  winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Cuts text to `columns` characters (UTF-8 continuation bytes take none).
static std::string cut_to_columns(const std::string &text, int columns) {
  int used = 0;
  for (std::size_t i = 0; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (used == columns) return text.substr(0, i);
    used++;
  }
  return text;
}

std::string fit_progress_line(const std::string &line) {
  return cut_to_columns(line, terminal_width() - 1);
}

int run_batch(const batch_options &options) {
  batch_state s;
  s.options = &options;
  s.threads = options.threads > 0 ? options.threads : worker_threads();
  for (const std::string &name : shard_of(options)) {
    s.jobs.emplace_back();
    s.jobs.back().name = name;
  }
  int status = 0;
  for (job &j : s.jobs) plan_job(j);
  if ((status = check_run(s, options)) != 0) return status;
  s.threads = threads_within_limit(s, s.threads);
  for (job &j : s.jobs)
    if (j.scanned) j.need_wide = peak_memory_bytes(j.N, j.L, s.threads < 64 ? s.threads : 64);
  if (s.jobs.empty())
    std::fprintf(stderr, "pooledhap-batch: shard %d/%d holds none of the %zu folders; the "
                         "tables have their header only\n",
                 options.shard_index, options.shard_count, options.folders.size());
  std::size_t n = s.jobs.size();
  s.results.resize(n);
  s.started.assign(n, 0);
  s.done.assign(n, 0);
  s.retry_alone.assign(n, 0);
  s.slots = std::vector<data_set_progress>(s.threads);
  s.window = std::max<std::size_t>(64, 4 * static_cast<std::size_t>(s.threads));
  s.memory = memory_for_folders(s.threads);
  // Held estimates take at most a quarter of the memory, and never less
  // than one folder's.
  s.held_limit = std::min<long long>(256LL << 20, s.memory / 4);
  remove_temporaries_on_signals();
  // The haplotype table, the summary, the pair and the allele tables; every
  // one is renamed into place only when all are whole.
  const std::string *paths[4] = {&options.output, &options.summary, &options.ld,
                                 &options.alleles};
  output_file files[4];
  std::string message;
  for (int t = 0; t < 4; t++) {
    if (t > 0 && paths[t]->empty()) continue;
    if (open_output_file(files[t], *paths[t], message) != 0) {
      for (int u = 0; u < t; u++) discard_output_file(files[u]);
      return refuse(message, 1);
    }
  }
  s.table = files[0].stream;
  s.summary = files[1].stream;
  s.ld = files[2].stream;
  s.alleles = files[3].stream;
  write_haplotype_header(s.table, options);
  if (s.summary != nullptr) write_summary_header(s.summary);
  if (s.ld != nullptr) write_ld_header(s.ld);
  if (s.alleles != nullptr) write_allele_header(s.alleles);
  run_folders(s);
  for (int t = 0; t < 4; t++)
    if (files[t].stream != nullptr && std::ferror(files[t].stream)) {
      for (output_file &f : files) discard_output_file(f);
      std::string shown = is_standard_output(*paths[t]) ? "standard output" : *paths[t];
      return refuse("cannot write " + shown + "; no table was replaced", 1);
    }
  for (int t = 3; t >= 0; t--)
    if (commit_output_file(files[t], message) != 0) {
      for (int u = 0; u < t; u++) discard_output_file(files[u]);
      return refuse(message, 1);
    }
  return s.failures > 0 ? 1 : 0;
}
