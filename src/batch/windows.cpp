// Windows along the genome: sites stream from the VCF/BCF (or the long table
// read whole) and are cut into windows as they come; the windows run side by
// side, one thread each, and their rows are written in genome order as soon
// as a window and all before it are done. At most max_pending windows wait
// to be written, so memory does not grow with the chromosome, a long
// refinement holds up no core but the one it runs on, and the bytes never
// depend on the thread count.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "batch.h"
#include "genome.h"
#include "parallel.h"
#include "vcf.h"

namespace {

const std::size_t max_pending = 8192;

// Where the sites come from.
struct site_stream {
  vcf_reader *vcf = nullptr;
  std::vector<genome_site> table;  // the long table's sites
  std::size_t next = 0;
};

int next_site(site_stream &in, genome_site &site, std::string &message) {
  if (in.vcf != nullptr) return next_vcf_site(in.vcf, site, message);
  if (in.next >= in.table.size()) return 0;
  site = std::move(in.table[in.next++]);
  return 1;
}

// A window to estimate, or a note (a record that could not be read) that
// takes its place in the order of the error stream.
struct window_job {
  pool_data data;
  long long skipped = 0;
  data_set_result result;
  std::string note;
  int started = 0, done = 0;
};

struct window_run {
  const batch_options *options;
  pool_set pools;
  site_stream in;
  window_cutter cutter;
  output_file table, summary, ld, markers, alleles;  // markers: the window table
  // Guards everything below, the tables and the error stream. Jobs stay at
  // their place in `pending` (a deque keeps them in place as it grows)
  // until they are written.
  std::mutex mutex;
  std::condition_variable work, room;
  std::deque<window_job> pending;
  std::size_t first = 0;        // the number of pending.front()
  std::size_t next_to_run = 0;  // the number of the next job to start
  std::size_t produced = 0;
  int input_done = 0;
  long long windows = 0, done = 0;
  int failures = 0;
  std::string refusal;   // why maxent cannot take the study: no window runs on
  std::string position;  // the last window written
  int show_progress = 0;  // on a terminal, unless --quiet
  int progress_shown = 0;
  long long drawn_at = 0;  // the windows written when the line was last drawn
};

void draw_progress(window_run &s);

// The progress line is drawn on events, never by a clock: every
// progress_windows windows written, and at the end.
const long long progress_windows = 16;

void say_locked(window_run &s, const std::string &line) {
  if (s.progress_shown) std::fputs("\r\033[K", stderr);
  s.progress_shown = 0;
  std::fprintf(stderr, "pooledhap-batch: %s\n", line.c_str());
}

void write_job(window_run &s, window_job &job) {
  if (!job.note.empty()) {
    say_locked(s, job.note);
    s.failures++;
    return;
  }
  const data_set_result &r = job.result;
  if (r.status != data_set_ok) s.failures++;
  if (!r.message.empty())
    say_locked(s, job.data.name + ": " + (r.status == data_set_refused ? "refused: " : "") +
                      r.message);
  write_window_haplotype_rows(s.table.stream, job.data, r, *s.options);
  if (s.summary.stream != nullptr)
    write_window_summary_row(s.summary.stream, job.data, r, job.skipped);
  if (s.ld.stream != nullptr) write_window_ld_rows(s.ld.stream, job.data, r);
  if (s.alleles.stream != nullptr) write_window_allele_rows(s.alleles.stream, job.data, r);
  if (s.markers.stream != nullptr) write_window_table_rows(s.markers.stream, job.data);
  s.windows++;
  s.position = job.data.name;  // where the written rows have reached
}

// Writes every finished job that no unfinished one precedes.
void write_ready(window_run &s) {
  int wrote = 0;
  while (!s.pending.empty() && s.pending.front().done) {
    write_job(s, s.pending.front());
    s.pending.pop_front();
    s.first++;
    wrote = 1;
  }
  if (wrote) {
    std::fflush(s.table.stream);
    s.room.notify_all();
    if (s.show_progress && s.windows >= s.drawn_at + progress_windows) draw_progress(s);
  }
}

// The next job not yet started, or null; the lock is held.
window_job *next_job(window_run &s) {
  if (!s.refusal.empty()) return nullptr;
  if (s.next_to_run < s.first) s.next_to_run = s.first;  // notes are written unrun
  while (s.next_to_run < s.produced) {
    window_job &job = s.pending[s.next_to_run++ - s.first];
    if (!job.done) {
      job.started = 1;
      return &job;
    }
  }
  return nullptr;
}

void run_job(window_run &s, window_job &job, data_set_progress &progress,
             std::unique_lock<std::mutex> &lock) {
  lock.unlock();
  run_window(job.data, s.pools.names, *s.options, &progress, job.result);
  lock.lock();
  job.done = 1;
  s.done++;
  write_ready(s);
}

void take_windows(window_run &s) {
  data_set_progress progress;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&s] { return s.next_to_run < s.produced || s.input_done; });
    window_job *job = next_job(s);
    if (job == nullptr) {
      if (s.input_done) break;
      continue;
    }
    run_job(s, *job, progress, lock);
  }
}

// Queues a job; when the queue is full the reader runs one itself (so one
// thread alone still gets through) or waits for the writer.
void push_job(window_run &s, window_job &&job, data_set_progress &progress) {
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.pending.size() >= max_pending) {
    window_job *own = next_job(s);
    if (own != nullptr)
      run_job(s, *own, progress, lock);
    else
      s.room.wait(lock);
  }
  int note = !job.note.empty();
  s.pending.push_back(std::move(job));
  s.produced++;
  if (note) {
    s.pending.back().done = 1;
    write_ready(s);
  } else {
    s.work.notify_one();
  }
}

// Reads every site and queues its windows.
void read_windows(window_run &s) {
  data_set_progress progress;
  genome_site site;
  std::string message;
  for (;;) {
    int status = next_site(s.in, site, message);
    if (status == 0) break;
    if (status < 0) {
      window_job note;
      note.note = message;
      push_job(s, std::move(note), progress);
      start_window_run(s.cutter);  // no window spans a record that was not read
      if (status == -2) break;
      continue;
    }
    if (!s.options->method_ml) {
      std::string why = maxent_site_refusal(site, s.pools);
      if (!why.empty()) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.refusal = why;
        break;
      }
    }
    if (!s.cutter.recent.empty() && s.cutter.recent.back().marker.chrom != site.marker.chrom)
      start_window_run(s.cutter);
    window_job job;
    if (add_window_site(s.cutter, std::move(site), s.pools, job.data, job.skipped))
      push_job(s, std::move(job), progress);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.input_done = 1;
  s.work.notify_all();
}

// With the lock held.
void draw_progress(window_run &s) {
  std::string line = std::to_string(s.done) + " windows done, at " + escape_name(s.position);
  std::fprintf(stderr, "\r%s\033[K", fit_progress_line(line).c_str());
  std::fflush(stderr);
  s.progress_shown = 1;
  s.drawn_at = s.windows;
}

// The pools and their sites; 0 with the message on the error stream.
int open_input(window_run &s) {
  const batch_options &o = *s.options;
  std::map<std::string, int> sizes;
  std::string message;
  int failed = !o.pool_sizes.empty() && read_pool_size_file(o.pool_sizes, sizes, message) != 0;
  if (!failed && !o.vcf.empty()) {
    s.in.vcf = open_vcf(o.vcf, o.region, o.samples, sizes, o.pool_sizes, s.pools, message);
    failed = s.in.vcf == nullptr;
  } else if (!failed) {
    failed = read_long_table(o.table, sizes, s.pools, s.in.table, message) != 0;
  }
  if (!failed && !o.method_ml) {
    s.refusal = message = maxent_study_refusal(s.pools);
    failed = !message.empty();
  }
  if (!failed && s.pools.names.size() < 2) {
    message = (o.vcf.empty() ? o.table : o.vcf) + ": " + std::to_string(s.pools.names.size()) +
              " pools, but at least 2 are needed";
    failed = 1;
  }
  if (failed) std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
  return !failed;
}

void report_tally(window_run &s) {
  if (s.in.vcf == nullptr) return;
  const vcf_tally &t = vcf_counts(s.in.vcf);
  std::lock_guard<std::mutex> lock(s.mutex);
  say_locked(s, s.options->vcf + ": " + std::to_string(t.records) + " records, " +
             std::to_string(t.sites) + " biallelic SNPs used (values from FORMAT/" +
             vcf_field(s.in.vcf) + "), skipped " + std::to_string(t.multiallelic) +
             " multi-allelic and " + std::to_string(t.not_snp) + " other (indel, symbolic, "
             "no alternate), " + std::to_string(t.bad) + " unreadable; " +
             std::to_string(s.windows) + " windows");
}

// The reader queues windows while threads - 1 others run them; then it
// runs them too.
void run_all_windows(window_run &s, int threads) {
  s.show_progress = !s.options->quiet && isatty(STDERR_FILENO);
  std::vector<std::thread> pool;
  // A thread the system will not give is done without.
  for (int t = 1; t < threads; t++) {
    try {
      pool.emplace_back([&s] {
        set_serial_on_this_thread(1);
        take_windows(s);
      });
    } catch (const std::exception &) {
      break;
    }
  }
  set_serial_on_this_thread(1);
  read_windows(s);
  take_windows(s);
  set_serial_on_this_thread(0);
  for (std::thread &t : pool) t.join();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.show_progress && s.windows > s.drawn_at) draw_progress(s);
  if (s.progress_shown) std::fputs("\r\033[K", stderr);
  s.progress_shown = 0;
}

int refuse(const std::string &message, int status) {
  std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
  return status;
}

int write_failed(const output_file &f) { return f.stream != nullptr && std::ferror(f.stream); }

// Every table is renamed into place only when all are whole.
int finish_outputs(window_run &s) {
  std::string message;
  output_file *all[] = {&s.table, &s.summary, &s.ld, &s.markers, &s.alleles};
  for (output_file *f : all)
    if (write_failed(*f)) {
      std::string name = is_standard_output(f->path) ? "standard output" : f->path;
      for (output_file *g : all) discard_output_file(*g);
      return refuse("cannot write " + name + "; no table was replaced", 1);
    }
  for (output_file *f : {&s.alleles, &s.markers, &s.ld, &s.summary, &s.table})
    if (commit_output_file(*f, message) != 0) {
      for (output_file *g : all) discard_output_file(*g);
      return refuse(message, 1);
    }
  return 0;
}

}  // namespace

int run_windows(const batch_options &options) {
  window_run s;
  s.options = &options;
  s.cutter.L = options.window;
  s.cutter.S = options.step > 0 ? options.step : options.window;
  std::vector<std::string> outputs = {options.output};
  for (const std::string *path :
       {&options.summary, &options.ld, &options.windows, &options.alleles})
    if (!path->empty()) outputs.push_back(*path);
  std::vector<std::string> inputs = {options.vcf.empty() ? options.table : options.vcf};
  if (!options.pool_sizes.empty()) inputs.push_back(options.pool_sizes);
  std::string conflict = output_conflict(outputs, inputs);
  if (!conflict.empty()) return refuse(conflict, 2);
  if (!open_input(s)) {
    close_vcf(s.in.vcf);
    return s.refusal.empty() ? 1 : 2;
  }
  remove_temporaries_on_signals();
  std::string message;
  int opened = open_output_file(s.table, options.output, message) == 0 &&
               (options.summary.empty() || open_output_file(s.summary, options.summary, message) == 0) &&
               (options.ld.empty() || open_output_file(s.ld, options.ld, message) == 0) &&
               (options.windows.empty() || open_output_file(s.markers, options.windows, message) == 0) &&
               (options.alleles.empty() || open_output_file(s.alleles, options.alleles, message) == 0);
  if (!opened) {
    discard_output_file(s.table);
    discard_output_file(s.summary);
    discard_output_file(s.ld);
    discard_output_file(s.markers);
    close_vcf(s.in.vcf);
    return refuse(message, 1);
  }
  write_window_haplotype_header(s.table.stream, options);
  if (s.summary.stream != nullptr) write_window_summary_header(s.summary.stream);
  if (s.ld.stream != nullptr) write_window_ld_header(s.ld.stream);
  if (s.markers.stream != nullptr) write_window_table_header(s.markers.stream);
  if (s.alleles.stream != nullptr) write_window_allele_header(s.alleles.stream);
  int threads = options.threads > 0 ? options.threads : worker_threads();
  run_all_windows(s, threads);
  if (!s.refusal.empty()) {  // once, for the study, and no table replaced
    for (output_file *f : {&s.table, &s.summary, &s.ld, &s.markers, &s.alleles})
      discard_output_file(*f);
    close_vcf(s.in.vcf);
    return refuse(s.refusal, 2);
  }
  report_tally(s);
  close_vcf(s.in.vcf);
  if (finish_outputs(s) != 0) return 1;
  return s.failures > 0 ? 1 : 0;
}
