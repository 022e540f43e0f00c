// The shared pipeline: one scheduler, one ordered writer and one table
// commit for every job source. Jobs are read ahead of the first unwritten
// one (a bounded number, and a bounded number of bytes), started largest
// first among the next few, each on one thread, when the memory it needs
// fits beside the jobs running; the job on the thread that holds the worker
// pool also uses every thread the others leave idle. Rows are written in
// the source's order as soon as a job and all before it are done, so
// neither the bytes of the tables nor which jobs fail depend on the thread
// count.
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "batch_pipeline.h"
#include "io.h"
#include "parallel.h"

namespace {

struct pipeline_state {
  const batch_options *options;
  job_source *source;
  // The reorder buffer: jobs [first, produced) by their number in the
  // source's order; a deque keeps each in place while it grows and shrinks.
  std::deque<pipeline_job> jobs;
  std::size_t first = 0, produced = 0, first_unstarted = 0;
  long long unstarted = 0;    // jobs read and not started
  int input_done = 0, reading = 0;
  long long finished = 0;     // jobs done (notes aside)
  int failures = 0, unreadable = 0;
  int threads = 1;            // of the run, the pool's included
  int running = 0, serial_running = 0, alone_running = 0;
  int pool_taken = 0;         // a job runs with the worker pool
  long long memory = 0;       // what the running jobs may hold together
  long long reserved = 0;     // what the running jobs were granted
  long long held = 0;         // estimates of jobs started, not yet written
  long long buffered = 0;     // data of jobs read, not yet written
  long long held_limit = 0;
  std::size_t window = 64;    // how many jobs from the first unstarted are weighed
  std::size_t lookahead = 64; // how far ahead of the first unwritten job one may read
  std::FILE *tables[table_kinds] = {};
  int write_failed = 0;       // a table could not take a row: no job is started
  std::string fatal;          // the run cannot go on (the input, the storage)
  int fatal_status = 1;       // 2 when the input refused the run
  std::vector<std::uint64_t> written;  // the names written, hashed, for the old tables' rows
  // The error stream: examples said, and what the tally says instead.
  int said = 0, unsaid = 0;
  long long refused = 0, errors = 0;
  long long unconverged = 0;  // likelihood fits that stalled or reached the cap
  std::string first_failure;
  std::string position;       // the last job written
  std::vector<data_set_progress> slots;
  // Guards everything above but the progress slots; the tables and the
  // error stream with it. Workers wait on `work`.
  std::mutex mutex;
  std::condition_variable work;
  int show_progress = 0;      // on a terminal, unless --quiet
  int progress_shown = 0;
  long long drawn_at = 0;     // jobs done when the line was last drawn for them
  std::chrono::steady_clock::time_point started_at;
};

pipeline_job &job_at(pipeline_state &s, std::size_t i) { return s.jobs[i - s.first]; }

std::uint64_t name_hash(const std::string &name) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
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
// room for its largest job, so that a job that runs at one thread runs at
// any count.
int threads_within_limit(long long largest, int threads) {
  long long room = address_space_room();
  if (room < 0) return threads;
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 1);
#endif
  // workers and pool threads: 2t - 1 of them beside the calling thread
  long long fit = (room - largest) / (2 * thread_bytes());
  long long most = fit < 0 ? 1 : 1 + fit;
  return static_cast<int>(std::min<long long>(threads, std::max<long long>(most, 1)));
}

long long memory_for_jobs(int threads) {
  long long available = available_memory_bytes(), room = address_space_room();
  long long memory = available > 0 ? available : LLONG_MAX / 4;
  if (room >= 0) {
    room -= 2LL * (threads - 1) * thread_bytes();
    if (room < 0) room = 0;
    if (room < memory) memory = room;
  }
  return memory;
}

void clear_progress(pipeline_state &s) {
  if (s.progress_shown) std::fputs("\r\033[K", stderr);
  s.progress_shown = 0;
}

void say_now(pipeline_state &s, const std::string &line) {
  clear_progress(s);
  std::fprintf(stderr, "pooledhap-batch: %s\n", line.c_str());
}

// One line of the error stream, or a count in the tally when the source
// says only a few.
void say(pipeline_state &s, const std::string &line) {
  if (s.source->max_examples >= 0 && s.said >= s.source->max_examples) {
    s.unsaid++;
    return;
  }
  s.said++;
  say_now(s, line);
}

void report_job(pipeline_state &s, pipeline_job &j) {
  if (!j.note.empty()) {
    // A fault of the input, not a job's outcome: always said, but for the
    // first one only under --quiet.
    if (!s.options->quiet || s.unreadable == 0) say_now(s, j.note);
    s.unreadable++;
    return;
  }
  const data_set_result &r = j.result;
  if (r.status == data_set_ok && r.method_ml && r.ml_stopped != ml_converged) s.unconverged++;
  if (r.status != data_set_ok) {
    s.failures++;
    (r.status == data_set_refused ? s.refused : s.errors)++;
    if (s.first_failure.empty()) s.first_failure = j.shown + ": " + escape_name(r.message);
  }
  if (r.message.empty()) return;
  const char *kind = r.status == data_set_refused ? "refused: " : "";
  say(s, j.shown + ": " + kind + escape_name(r.message));
}

void draw_progress(pipeline_state &s);

// Writes every finished job that no unfinished one precedes.
void write_ready(pipeline_state &s) {
  int wrote = 0;
  while (s.first < s.produced && s.jobs.front().done) {
    pipeline_job &j = s.jobs.front();
    report_job(s, j);  // in the tables' order, whatever the threads
    if (j.note.empty()) {
      s.source->write_rows(s.tables, j);
      if (!s.source->names_known) {
        try {
          s.written.push_back(name_hash(j.shown));
        } catch (const std::bad_alloc &) {
          s.fatal = "out of memory; no table was replaced";
        }
      }
      s.position = j.shown;
    }
    s.held -= j.result_bytes;
    s.buffered -= j.data_bytes;
    s.jobs.pop_front();
    s.first++;
    wrote = 1;
  }
  if (!wrote) return;
  for (std::FILE *table : s.tables)
    if (table != nullptr && (std::fflush(table) != 0 || std::ferror(table))) s.write_failed = 1;
}

// With the lock held.
void finish(pipeline_state &s, std::size_t i) {
  pipeline_job &j = job_at(s, i);
  j.done = 1;
  s.finished++;
  write_ready(s);
  if (s.show_progress && s.finished >= s.drawn_at + s.source->progress_every) {
    s.drawn_at = s.finished;
    draw_progress(s);
  }
}

// A job whose need cannot fit even alone is refused without running.
void refuse_too_large(pipeline_state &s, std::size_t i) {
  pipeline_job &j = job_at(s, i);
  const long long MB = 1024 * 1024;
  data_set_result &r = j.result;
  r = data_set_result();
  r.status = data_set_error;
  r.method_ml = s.options->method_ml;
  r.parameters_read = j.scanned;
  r.n = j.n;
  r.N = j.N;
  r.L = j.L;
  r.message = j.needs + " need " + std::to_string((j.need_alone + MB - 1) / MB) +
              " MB of memory, but only " + std::to_string(s.memory / MB) +
              " MB can be had (available memory, address-space limit)";
  j.started = 1;
  s.unstarted--;
  s.held += j.result_bytes;
  finish(s, i);
}

struct pick {
  std::size_t index;
  int wide;  // runs with the worker pool
  long long need;
};

int admit(pipeline_state &s, std::size_t best, pick &chosen) {
  const pipeline_job &j = job_at(s, best);
  if (j.need_alone > s.memory) {
    chosen = {best, -1, 0};
    return 1;
  }
  int wide = !s.pool_taken && s.threads > 1 && j.need_wide > 0 &&
             s.reserved + j.need_wide <= s.memory;
  long long need = wide ? j.need_wide : j.need_alone;
  if (s.reserved + need > s.memory) return 0;
  chosen = {best, wide, need};
  return 1;
}

// The costliest job not yet started among the next `window` read, or none;
// a job that must wait for memory or for the held estimates to be written
// holds up those behind it, so that whether a job runs never depends on the
// thread count.
int choose(pipeline_state &s, pick &chosen) {
  if (s.first_unstarted < s.first) s.first_unstarted = s.first;
  while (s.first_unstarted < s.produced && job_at(s, s.first_unstarted).started)
    s.first_unstarted++;
  std::size_t end = std::min({s.produced, s.first + s.lookahead, s.first_unstarted + s.window});
  std::size_t best = s.produced;
  for (std::size_t i = s.first_unstarted; i < end; i++) {
    const pipeline_job &j = job_at(s, i);
    if (j.started) continue;
    if (j.retry_alone) {  // failed for memory beside others: runs alone
      best = i;
      break;
    }
    if (best == s.produced || j.cost > job_at(s, best).cost) best = i;
  }
  if (best == s.produced || s.alone_running) return 0;
  const pipeline_job &j = job_at(s, best);
  if (j.retry_alone) {
    if (s.running > 0) return 0;
    chosen = {best, 0, 0};
    return 1;
  }
  if (j.need_alone > s.memory) {
    chosen = {best, -1, 0};
    return 1;
  }
  if (best != s.first && s.held + j.result_bytes > s.held_limit) {
    // Only the first unwritten job lets the held estimates out.
    if (s.first >= s.produced || job_at(s, s.first).started) return 0;
    best = s.first;
  }
  return admit(s, best, chosen);
}

int stopped(const pipeline_state &s) { return s.write_failed || !s.fatal.empty(); }

int may_read(const pipeline_state &s) {
  if (s.input_done || s.reading || stopped(s)) return 0;
  if (s.produced == s.first) return 1;  // one job at least, whatever it holds
  return s.produced - s.first < s.lookahead && s.buffered + s.held < s.held_limit;
}

// Reads the next jobs from the source, without the lock while it reads,
// each one handed out as soon as it is read (a pipe may hold the next one
// back for long).
void read_jobs(pipeline_state &s, std::unique_lock<std::mutex> &lock) {
  s.reading = 1;
  int threads = s.threads;
  for (int k = 0; k < 64; k++) {
    lock.unlock();
    pipeline_job j;
    int got = 0;
    std::string fatal;
    int refused = 0;
    try {
      got = s.source->next(j);
      if (got && j.note.empty()) {
        if (j.shown.empty()) j.shown = escape_name(j.name);
        j.need_alone = s.source->need(j, 1);
        j.need_wide = threads > 1 ? s.source->need(j, std::min(threads, 64)) : 0;
      }
    } catch (const std::bad_alloc &) {
      fatal = "out of memory while reading the input; no table was replaced";
    } catch (const run_error &e) {  // the input refuses the whole run
      fatal = e.what();
      refused = 1;
    } catch (const std::exception &e) {
      fatal = e.what();
    }
    lock.lock();
    if (!fatal.empty()) {
      if (s.fatal.empty()) s.fatal = fatal, s.fatal_status = refused ? 2 : 1;
      break;
    }
    if (!got) {
      s.input_done = 1;
      break;
    }
    int note = !j.note.empty();
    s.buffered += j.data_bytes;
    s.jobs.push_back(std::move(j));  // storage refused here ends the run (take_jobs_guarded)
    s.produced++;
    if (note) {
      s.jobs.back().started = s.jobs.back().done = 1;
      write_ready(s);  // a note at the head is said at once
    } else {
      s.unstarted++;
    }
    s.work.notify_all();
    if (s.produced - s.first >= s.lookahead || s.buffered + s.held >= s.held_limit) break;
  }
  s.reading = 0;
  s.work.notify_all();
}

void update_job_limit(pipeline_state &s) {
  int free_threads = s.threads - s.serial_running;
  limit_job_threads(free_threads > 1 ? free_threads : 1);
}

void run_picked(pipeline_state &s, const pick &p, data_set_progress &progress,
                std::unique_lock<std::mutex> &lock) {
  std::size_t i = p.index;
  pipeline_job &j = job_at(s, i);
  int alone = j.retry_alone;
  j.started = 1;
  s.unstarted--;
  s.running++;
  s.alone_running += alone;
  s.reserved += p.need;
  if (!alone) s.held += j.result_bytes;  // a job run again alone is still counted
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
  s.source->run(j, &progress);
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
  // Storage refused beside other jobs says nothing about the job: it runs
  // again with the machine to itself.
  if (j.result.out_of_memory && !alone) {
    j.retry_alone = 1;
    j.started = 0;
    s.unstarted++;
    if (i < s.first_unstarted) s.first_unstarted = i;
  } else {
    finish(s, i);
  }
  s.work.notify_all();
}

void take_jobs(pipeline_state &s, int slot);

// Storage refused to the pipeline itself (a name, a row's text) ends the
// run with every table discarded, never the process.
void take_jobs_guarded(pipeline_state &s, int slot) {
  try {
    take_jobs(s, slot);
  } catch (const std::bad_alloc &) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fatal.empty()) s.fatal = "out of memory; no table was replaced";
    s.work.notify_all();
  }
}

void take_jobs(pipeline_state &s, int slot) {
  data_set_progress &progress = s.slots[slot];
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (stopped(s)) break;
    // Reading comes first while fewer jobs wait than there are threads.
    if (may_read(s) && s.unstarted < s.threads) {
      read_jobs(s, lock);
      continue;
    }
    pick p{};
    if (choose(s, p)) {
      if (p.wide < 0) {
        refuse_too_large(s, p.index);
        s.work.notify_all();
      } else {
        run_picked(s, p, progress, lock);
      }
      continue;
    }
    if (may_read(s)) {
      read_jobs(s, lock);
      continue;
    }
    if (s.input_done && s.unstarted == 0 && !s.reading) break;
    s.work.wait(lock);
  }
  s.work.notify_all();
}

void run_workers(pipeline_state &s, int workers) {
  std::vector<std::thread> pool;
  // A thread the system will not give (a process or memory limit) is done
  // without: the jobs are shared by those that run.
  for (int t = 1; t < workers; t++) {
    try {
      pool.emplace_back([&s, t] {
        set_serial_on_this_thread(1);
        take_jobs_guarded(s, t);
      });
    } catch (const std::exception &) {
      break;
    }
  }
  take_jobs_guarded(s, 0);
  set_serial_on_this_thread(0);
  for (std::thread &t : pool) t.join();
}

std::string duration_text(double seconds) {
  if (seconds < 90) return std::to_string(static_cast<long long>(seconds + 0.5)) + " s";
  if (seconds < 5400) return std::to_string(static_cast<long long>(seconds / 60 + 0.5)) + " min";
  return std::to_string(static_cast<long long>(seconds / 3600 + 0.5)) + " h";
}

// The time left, from the share done so far; shown once the run has gone
// on long enough for the share to mean something.
std::string time_left(pipeline_state &s) {
  double share = -1;
  if (s.source->total > 0)
    share = static_cast<double>(s.finished) / static_cast<double>(s.source->total);
  else if (s.source->fraction_read)
    share = s.source->fraction_read();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - s.started_at;
  double left = took.count() * (1 - share) / share;
  if (!(share > 0 && share < 1) || took.count() < 2 || left < 0.5) return "";
  return ", about " + duration_text(left) + " left";
}

// Jobs done out of all, the last one written (windows), the running job
// with the most iterations once it has run progress_step of them, and the
// time left; one column short of the terminal's width, so that it never
// wraps to a new line. Drawn on events, with the lock held.
void draw_progress(pipeline_state &s) {
  const job_source &src = *s.source;
  std::string line = std::to_string(s.finished);
  if (src.total >= 0) line += "/" + std::to_string(src.total);
  line += std::string(" ") + src.noun + "s done";
  if (src.names_known == 0 && !s.position.empty()) line += ", at " + s.position;
  long long most = 0;
  const pipeline_job *longest = nullptr;
  for (data_set_progress &p : s.slots) {
    // The number of the job it runs; a running job is never written.
    long long it = p.iterations.load(std::memory_order_relaxed);
    int i = p.folder.load(std::memory_order_relaxed);
    if (i >= 0 && static_cast<std::size_t>(i) >= s.first && it > most)
      most = it, longest = &job_at(s, static_cast<std::size_t>(i));
  }
  if (longest != nullptr && most >= progress_step) {
    const std::string &name = longest->shown;
    line += ", " + (name.size() > 40 ? "..." + name.substr(name.size() - 37) : name) + ": " +
            std::to_string(most) + " iterations";
  }
  // The time left goes whole or not at all: cut, it would read as a number.
  std::string left = time_left(s);
  if (!left.empty() && fit_progress_line(line + left) == line + left) line += left;
  std::fprintf(stderr, "\r%s\033[K", fit_progress_line(line).c_str());
  std::fflush(stderr);
  s.progress_shown = 1;
}

// A job has run another progress_step iterations.
void job_moved(void *context) {
  pipeline_state &s = *static_cast<pipeline_state *>(context);
  std::lock_guard<std::mutex> lock(s.mutex);
  draw_progress(s);
}

void run_jobs(pipeline_state &s) {
  s.show_progress = !s.options->quiet && isatty(STDERR_FILENO);
  if (s.show_progress)
    for (data_set_progress &p : s.slots) {
      p.changed = job_moved;
      p.context = &s;
    }
  int workers = s.threads;
  if (s.source->total >= 0 && workers > s.source->total)
    workers = static_cast<int>(s.source->total);
  set_worker_threads(s.threads);
  run_workers(s, workers > 0 ? workers : 1);
  stop_workers();
  limit_job_threads(0);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.show_progress && s.finished > s.drawn_at) draw_progress(s);
  clear_progress(s);
}

// The header a table of this run starts with.
std::string header_text(const job_source &source, int kind) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *memory = open_memstream(&text, &size);
  if (memory == nullptr) throw std::bad_alloc();
  std::FILE *tables[table_kinds] = {};
  tables[kind] = memory;
  source.write_headers(tables);
  std::fclose(memory);
  std::string header = text != nullptr ? text : "";
  std::free(text);
  return header;
}

// A table is replaced only by a run that has every row it holds: rows of
// folders or windows this run does not have would be lost (a list cut into
// pieces by xargs, a different shard or region, a typing error). Anything
// else under the name is no table of this kind and is left alone. With
// `names` null only the header is checked.
std::string replaced_rows(const std::string &path, const std::string &header, const char *noun,
                          const std::vector<std::uint64_t> *names) {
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
      if (line + "\n" != header)
        problem = escape_name(path) + " exists and is not a table that this run writes";
      first = 0;
    } else if (names != nullptr) {
      std::string key = line.substr(0, line.find('\t'));
      if (!std::binary_search(names->begin(), names->end(), name_hash(key)))
        problem = escape_name(path) + " holds rows of " + noun + " " + key +
                  ", which this run does not have; they would be lost";
    }
    line.clear();
  }
  if (problem.empty() && (first || !line.empty()))
    problem = escape_name(path) + " exists and is not a table that this run writes";
  std::fclose(file);
  if (!problem.empty())
    problem += names != nullptr && std::strcmp(noun, "folder") == 0
                   ? " (remove it, name another file, or give every folder, e.g. with --folders-from)"
                   : " (remove it or name another file)";
  return problem;
}

std::string replaced_tables(const batch_options &options, const job_source &source,
                            const std::vector<std::uint64_t> *names) {
  std::vector<std::string> paths = table_paths(options);
  for (int t = 0; t < table_kinds; t++) {
    if (paths[t].empty()) continue;
    std::string problem = replaced_rows(paths[t], header_text(source, t), source.noun, names);
    if (!problem.empty()) return problem;
  }
  return "";
}

// The line that stands for the messages not said, and for the jobs without
// an estimate: "N windows not estimated: ...".
std::string tally_line(const pipeline_state &s) {
  std::string noun = s.source->noun, line;
  if (s.failures > 0) {
    line = std::to_string(s.failures) + " " + noun + (s.failures == 1 ? "" : "s") +
           " not estimated: ";
    if (s.refused > 0) line += std::to_string(s.refused) + " refused";
    if (s.refused > 0 && s.errors > 0) line += ", ";
    if (s.errors > 0) line += std::to_string(s.errors) + " failed";
    line += " (first " + s.first_failure + ")";
  }
  if (s.unconverged > 0)
    line += std::string(line.empty() ? "" : "; ") + std::to_string(s.unconverged) + " " + noun +
            (s.unconverged == 1 ? "" : "s") + " fitted without converging";
  if (s.unsaid > 0 && !s.options->quiet)
    line += std::string(line.empty() ? "" : "; ") + std::to_string(s.unsaid) + " more message" +
            (s.unsaid == 1 ? "" : "s") + " not shown (the summary's message column has them)";
  return line;
}

}  // namespace

int refuse(const std::string &message, int status) {
  std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
  return status;
}

std::vector<std::string> table_paths(const batch_options &options) {
  std::vector<std::string> paths(table_kinds);
  paths[table_haplotypes] = options.output.empty() ? "-" : options.output;
  paths[table_summary] = options.summary;
  paths[table_ld] = options.ld;
  paths[table_alleles] = options.alleles;
  paths[table_windows] = options.windows;
  return paths;
}

int refuse_outputs(const batch_options &options, const job_source &source) {
  std::vector<std::string> outputs;
  for (const std::string &path : table_paths(options))
    if (!path.empty()) outputs.push_back(path);
  std::string problem = output_conflict(outputs, source.inputs);
  if (!problem.empty()) return refuse(problem, 2);
  std::vector<std::uint64_t> names;
  if (source.names_known) {
    for (const std::string &name : source.names) names.push_back(name_hash(name));
    std::sort(names.begin(), names.end());
  }
  problem = replaced_tables(options, source, source.names_known ? &names : nullptr);
  if (!problem.empty()) return refuse(problem, 2);
  return 0;
}

int run_pipeline(const batch_options &options, job_source &source) {
  pipeline_state s;
  s.options = &options;
  s.source = &source;
  s.started_at = std::chrono::steady_clock::now();
  s.threads = options.threads > 0 ? options.threads : worker_threads();
  s.threads = threads_within_limit(source.largest_need, s.threads);
  s.slots = std::vector<data_set_progress>(s.threads);
  s.window = std::max<std::size_t>(64, 4 * static_cast<std::size_t>(s.threads));
  s.lookahead = std::max(source.lookahead, s.window);
  s.memory = memory_for_jobs(s.threads);
  // Held estimates and read jobs take at most a quarter of the memory.
  s.held_limit = std::min<long long>(256LL << 20, s.memory / 4);
  remove_temporaries_on_signals();
  // Every table is opened before any job runs and renamed into place only
  // when all are whole.
  std::vector<std::string> paths = table_paths(options);
  output_file files[table_kinds];
  std::string message;
  for (int t = 0; t < table_kinds; t++) {
    if (paths[t].empty()) continue;
    if (open_output_file(files[t], paths[t], message) != 0) {
      for (int u = 0; u < t; u++) discard_output_file(files[u]);
      return refuse(message, 1);
    }
    s.tables[t] = files[t].stream;
  }
  try {
    source.write_headers(s.tables);
    run_jobs(s);
  } catch (const std::bad_alloc &) {
    if (s.fatal.empty()) s.fatal = "out of memory; no table was replaced";
  }
  if (!s.fatal.empty()) {
    for (output_file &f : files) discard_output_file(f);
    return refuse(s.fatal, s.fatal_status);
  }
  for (int t = 0; t < table_kinds; t++)
    if (files[t].stream != nullptr && std::ferror(files[t].stream)) {
      int error = output_write_error(files[t]);
      for (output_file &f : files) discard_output_file(f);
      std::string shown = is_standard_output(paths[t]) ? "standard output" : escape_name(paths[t]);
      std::string reason = error != 0 ? std::string(": ") + std::strerror(error) : "";
      return refuse("cannot write " + shown + reason + "; no table was replaced", 1);
    }
  if (!source.names_known) {
    // The windows are known only now: an old table with others is kept.
    std::sort(s.written.begin(), s.written.end());
    std::string problem = replaced_tables(options, source, &s.written);
    if (!problem.empty()) {
      for (output_file &f : files) discard_output_file(f);
      return refuse(problem + "; no table was replaced", 2);
    }
  }
  if (source.closing_line) {
    std::string line = source.closing_line(s.finished);
    if (!line.empty()) refuse(line, 0);
  }
  if (source.max_examples >= 0 || s.unconverged > 0) {
    std::string line = tally_line(s);
    if (!line.empty()) refuse(line, 0);
  }
  if (commit_output_files(files, table_kinds, message) != 0) return refuse(message, 1);
  if (s.unreadable > 0) return 2;
  return s.failures > 0 ? 1 : 0;
}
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

