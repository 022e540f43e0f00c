// Runs the folders: side by side, one thread each, when there are at least
// as many as threads; otherwise one after another with the threads inside
// each estimate. Rows are written in the folders' sorted order either way,
// as soon as a folder and all before it are done, so the bytes of the tables
// never depend on the thread count.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "batch.h"
#include "parallel.h"

namespace {

struct batch_state {
  const batch_options *options;
  std::vector<std::string> folders;
  std::vector<data_set_result> results;
  std::vector<char> done;
  std::size_t next_to_write = 0;
  std::atomic<std::size_t> next_to_run{0};
  std::size_t finished = 0;
  int failures = 0;
  std::FILE *table = nullptr, *summary = nullptr, *ld = nullptr;
  int write_failed = 0;  // a table could not take a row: no folder is started
  std::vector<data_set_progress> slots;
  // Guards done, next_to_write, finished, failures, the tables and the error
  // stream; the progress line waits on `wake`.
  std::mutex mutex;
  std::condition_variable wake;
  int stopping = 0;
  int progress_shown = 0;
};

// The folders in sorted order, then every shard_count-th from shard_index.
std::vector<std::string> shard_of(const batch_options &options) {
  std::vector<std::string> sorted = options.folders;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> mine;
  for (std::size_t i = 0; i < sorted.size(); i++)
    if (i % static_cast<std::size_t>(options.shard_count) ==
        static_cast<std::size_t>(options.shard_index))
      mine.push_back(sorted[i]);
  return mine;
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
  std::fprintf(stderr, "pooledhap-batch: %s: %s%s\n", s.folders[i].c_str(), kind,
               r.message.c_str());
}

// Writes every finished folder that no unfinished one precedes.
void write_ready_rows(batch_state &s) {
  while (s.next_to_write < s.folders.size() && s.done[s.next_to_write]) {
    std::size_t i = s.next_to_write++;
    write_haplotype_rows(s.table, s.folders[i], s.results[i], *s.options);
    if (s.summary != nullptr) write_summary_row(s.summary, s.folders[i], s.results[i]);
    if (s.ld != nullptr) write_ld_rows(s.ld, s.folders[i], s.results[i]);
    s.results[i] = data_set_result();  // its rows are out: free the estimate
  }
  std::fflush(s.table);
  if (s.summary != nullptr) std::fflush(s.summary);
  if (s.ld != nullptr) std::fflush(s.ld);
  if (std::ferror(s.table) || (s.summary != nullptr && std::ferror(s.summary)) ||
      (s.ld != nullptr && std::ferror(s.ld))) {
    s.write_failed = 1;
    s.next_to_run.store(s.folders.size());
  }
}

void finish(batch_state &s, std::size_t i) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.results[i].status != data_set_ok) s.failures++;
  report_message(s, i);
  s.done[i] = 1;
  s.finished++;
  write_ready_rows(s);
}

void take_folders(batch_state &s, int slot) {
  data_set_progress &progress = s.slots[slot];
  for (;;) {
    std::size_t i = s.next_to_run.fetch_add(1);
    if (i >= s.folders.size()) break;
    progress.iterations.store(0, std::memory_order_relaxed);
    progress.folder.store(static_cast<int>(i), std::memory_order_relaxed);
    run_data_set(s.folders[i], *s.options, &progress, s.results[i]);
    progress.folder.store(-1, std::memory_order_relaxed);
    finish(s, i);
  }
}

void run_side_by_side(batch_state &s, int threads) {
  std::vector<std::thread> pool;
  // A thread the system will not give (a process or memory limit) is done
  // without: the folders are shared by those that run.
  for (int t = 1; t < threads; t++) {
    try {
      pool.emplace_back([&s, t] {
        set_serial_on_this_thread(1);
        take_folders(s, t);
      });
    } catch (const std::exception &) {
      break;
    }
  }
  set_serial_on_this_thread(1);
  take_folders(s, 0);
  set_serial_on_this_thread(0);
  for (std::thread &t : pool) t.join();
}

// Folders done out of all, and the running refinement with the most
// iterations, once it has a few thousand.
void draw_progress(batch_state &s) {
  char line[160];
  int used = std::snprintf(line, sizeof line, "%zu/%zu folders done", s.finished,
                           s.folders.size());
  long long most = 0;
  int folder = -1;
  for (data_set_progress &p : s.slots) {
    int f = p.folder.load(std::memory_order_relaxed);
    long long it = p.iterations.load(std::memory_order_relaxed);
    if (f >= 0 && it > most) most = it, folder = f;
  }
  if (folder >= 0 && most >= 10000) {
    const std::string &name = s.folders[folder];
    const char *shown = name.size() > 40 ? name.c_str() + name.size() - 40 : name.c_str();
    std::snprintf(line + used, sizeof line - used, ", %s: %lld iterations", shown, most);
  }
  std::fprintf(stderr, "\r%s\033[K", line);
  std::fflush(stderr);
  s.progress_shown = 1;
}

void show_progress(batch_state &s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.stopping) {
    s.wake.wait_for(lock, std::chrono::milliseconds(250), [&s] { return s.stopping != 0; });
    if (!s.stopping) draw_progress(s);
  }
  clear_progress(s);
}

void run_folders(batch_state &s, int threads) {
  std::thread progress;
  if (!s.options->quiet && isatty(STDERR_FILENO)) {
    try {
      progress = std::thread(show_progress, std::ref(s));
    } catch (const std::exception &) {
      // no thread for it: the run goes on without a progress line
    }
  }
  if (s.folders.size() >= static_cast<std::size_t>(threads)) {
    run_side_by_side(s, threads);
  } else {
    set_worker_threads(threads);
    take_folders(s, 0);
    stop_workers();
  }
  if (progress.joinable()) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.stopping = 1;
    }
    s.wake.notify_all();
    progress.join();
  }
}

// The inputs the outputs must not replace.
std::vector<std::string> input_files(const std::vector<std::string> &folders) {
  std::vector<std::string> inputs;
  for (const std::string &folder : folders) {
    std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    inputs.push_back(base + "para.txt");
    inputs.push_back(base + "real_data.txt");
    inputs.push_back(base + "pool_sizes.txt");
  }
  return inputs;
}

int refuse(const std::string &message, int status) {
  std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
  return status;
}

}  // namespace

int run_batch(const batch_options &options) {
  batch_state s;
  s.options = &options;
  s.folders = shard_of(options);
  s.results.resize(s.folders.size());
  s.done.assign(s.folders.size(), 0);
  int threads = options.threads > 0 ? options.threads : worker_threads();
  s.slots = std::vector<data_set_progress>(threads);
  std::vector<std::string> outputs = {options.output};
  if (!options.summary.empty()) outputs.push_back(options.summary);
  if (!options.ld.empty()) outputs.push_back(options.ld);
  // Before anything is opened: a table written over an input or over the
  // other table destroys what the run reads or writes.
  std::string conflict = output_conflict(outputs, input_files(options.folders));
  if (!conflict.empty()) return refuse(conflict, 2);
  remove_temporaries_on_signals();
  output_file table, summary, ld;
  std::string message;
  if (open_output_file(table, options.output, message) != 0) return refuse(message, 1);
  if (!options.summary.empty() && open_output_file(summary, options.summary, message) != 0) {
    discard_output_file(table);
    return refuse(message, 1);
  }
  if (!options.ld.empty() && open_output_file(ld, options.ld, message) != 0) {
    discard_output_file(table);
    discard_output_file(summary);
    return refuse(message, 1);
  }
  s.table = table.stream;
  s.summary = summary.stream;
  s.ld = ld.stream;
  write_haplotype_header(s.table, options);
  if (s.summary != nullptr) write_summary_header(s.summary);
  if (s.ld != nullptr) write_ld_header(s.ld);
  run_folders(s, threads);
  // The tables are renamed only when all are whole.
  int failed = s.write_failed || std::ferror(s.table) || (s.summary && std::ferror(s.summary)) ||
               (s.ld && std::ferror(s.ld));
  if (failed) {
    discard_output_file(table);
    discard_output_file(summary);
    discard_output_file(ld);
    std::fprintf(stderr, "pooledhap-batch: cannot write %s; no table was replaced\n",
                 std::ferror(s.table) ? (is_standard_output(options.output) ? "standard output" : options.output.c_str())
                 : s.summary && std::ferror(s.summary) ? options.summary.c_str()
                                                       : options.ld.c_str());
    return 1;
  }
  int write_failed = 0;
  if (commit_output_file(ld, message) != 0) {
    discard_output_file(table);
    discard_output_file(summary);
    std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
    return 1;
  }
  if (commit_output_file(summary, message) != 0) {
    discard_output_file(table);
    std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
    return 1;
  }
  if (commit_output_file(table, message) != 0) {
    std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
    write_failed = 1;
  }
  return s.failures > 0 || write_failed ? 1 : 0;
}
