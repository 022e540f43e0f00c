// Windows along the genome: sites stream from the VCF/BCF (or the long table
// read whole), windows are cut in blocks, each block's windows run side by
// side, one thread each, and their rows are written in genome order before
// the next block is read. Only one block is held, so memory does not grow
// with the chromosome, and the bytes never depend on the thread count.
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
#include "genome.h"
#include "parallel.h"
#include "vcf.h"

namespace {

const std::size_t block_windows = 4096;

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

struct window_job {
  pool_data data;
  long long skipped = 0;
  data_set_result result;
};

struct window_run {
  const batch_options *options;
  pool_set pools;
  site_stream in;
  window_cutter cutter;
  std::vector<window_job> block;
  std::atomic<std::size_t> next_job{0};
  std::atomic<long long> done{0};
  long long windows = 0;
  int failures = 0;
  output_file table, summary, ld, markers;  // markers: the window table
  // Guards `position` and the error stream while the progress line runs.
  std::mutex mutex;
  std::condition_variable wake;
  std::string position;
  int stopping = 0, progress_shown = 0;
};

void say(window_run &s, const std::string &line) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.progress_shown) std::fputs("\r\033[K", stderr);
  s.progress_shown = 0;
  std::fprintf(stderr, "pooledhap-batch: %s\n", line.c_str());
}

// Reads sites until the block is full or the input ends; returns 1 at the end.
int fill_block(window_run &s) {
  s.block.clear();
  genome_site site;
  std::string message;
  while (s.block.size() < block_windows) {
    int status = next_site(s.in, site, message);
    if (status == 0) return 1;
    if (status < 0) {
      say(s, message);
      s.failures++;
      start_window_run(s.cutter);  // no window spans a record that was not read
      if (status == -2) return 1;
      continue;
    }
    if (!s.cutter.recent.empty() && s.cutter.recent.back().marker.chrom != site.marker.chrom)
      start_window_run(s.cutter);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.position = site.marker.pos >= 0 ? site.marker.chrom + ":" + std::to_string(site.marker.pos)
                                        : site.marker.id;
    }
    window_job job;
    if (add_window_site(s.cutter, std::move(site), s.pools, job.data, job.skipped))
      s.block.push_back(std::move(job));
  }
  return 0;
}

void take_windows(window_run &s) {
  data_set_progress progress;
  for (;;) {
    std::size_t i = s.next_job.fetch_add(1);
    if (i >= s.block.size()) break;
    window_job &job = s.block[i];
    run_window(job.data, s.pools.names, *s.options, &progress, job.result);
    s.done.fetch_add(1, std::memory_order_relaxed);
  }
}

void run_block(window_run &s, int threads) {
  s.next_job.store(0);
  int wanted = static_cast<int>(std::min<std::size_t>(threads, s.block.size()));
  std::vector<std::thread> pool;
  // A thread the system will not give is done without.
  for (int t = 1; t < wanted; t++) {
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
  take_windows(s);
  set_serial_on_this_thread(0);
  for (std::thread &t : pool) t.join();
}

void write_block(window_run &s) {
  for (window_job &job : s.block) {
    const data_set_result &r = job.result;
    if (r.status != data_set_ok) s.failures++;
    if (!r.message.empty())
      say(s, job.data.name + ": " + (r.status == data_set_refused ? "refused: " : "") + r.message);
    write_window_haplotype_rows(s.table.stream, job.data, r, *s.options);
    if (s.summary.stream != nullptr)
      write_window_summary_row(s.summary.stream, job.data.name, r, job.skipped);
    if (s.ld.stream != nullptr) write_ld_rows(s.ld.stream, job.data.name, r);
    if (s.markers.stream != nullptr) write_window_table_rows(s.markers.stream, job.data);
  }
  s.windows += static_cast<long long>(s.block.size());
  std::fflush(s.table.stream);
}

void draw_progress(window_run &s) {
  std::fprintf(stderr, "\r%lld windows done, at %s\033[K", s.done.load(), s.position.c_str());
  std::fflush(stderr);
  s.progress_shown = 1;
}

void show_progress(window_run &s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.stopping) {
    s.wake.wait_for(lock, std::chrono::milliseconds(250), [&s] { return s.stopping != 0; });
    if (!s.stopping) draw_progress(s);
  }
  if (s.progress_shown) std::fputs("\r\033[K", stderr);
  s.progress_shown = 0;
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
  say(s, s.options->vcf + ": " + std::to_string(t.records) + " records, " +
             std::to_string(t.sites) + " biallelic SNPs used (values from FORMAT/" +
             vcf_field(s.in.vcf) + "), skipped " + std::to_string(t.multiallelic) +
             " multi-allelic and " + std::to_string(t.not_snp) + " other (indel, symbolic, "
             "no alternate), " + std::to_string(t.bad) + " unreadable; " +
             std::to_string(s.windows) + " windows");
}

void run_all_blocks(window_run &s, int threads) {
  std::thread progress;
  if (!s.options->quiet && isatty(STDERR_FILENO)) {
    try {
      progress = std::thread(show_progress, std::ref(s));
    } catch (const std::exception &) {
      // no thread for it: the run goes on without a progress line
    }
  }
  int end = 0;
  while (!end) {
    end = fill_block(s);
    run_block(s, threads);
    write_block(s);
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

int refuse(const std::string &message, int status) {
  std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
  return status;
}

int write_failed(const output_file &f) { return f.stream != nullptr && std::ferror(f.stream); }

// Every table is renamed into place only when all are whole.
int finish_outputs(window_run &s) {
  std::string message;
  output_file *all[] = {&s.table, &s.summary, &s.ld, &s.markers};
  for (output_file *f : all)
    if (write_failed(*f)) {
      std::string name = is_standard_output(f->path) ? "standard output" : f->path;
      for (output_file *g : all) discard_output_file(*g);
      return refuse("cannot write " + name + "; no table was replaced", 1);
    }
  for (output_file *f : {&s.markers, &s.ld, &s.summary, &s.table})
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
  for (const std::string *path : {&options.summary, &options.ld, &options.windows})
    if (!path->empty()) outputs.push_back(*path);
  std::vector<std::string> inputs = {options.vcf.empty() ? options.table : options.vcf};
  if (!options.pool_sizes.empty()) inputs.push_back(options.pool_sizes);
  std::string conflict = output_conflict(outputs, inputs);
  if (!conflict.empty()) return refuse(conflict, 2);
  if (!open_input(s)) {
    close_vcf(s.in.vcf);
    return 1;
  }
  remove_temporaries_on_signals();
  std::string message;
  int opened = open_output_file(s.table, options.output, message) == 0 &&
               (options.summary.empty() || open_output_file(s.summary, options.summary, message) == 0) &&
               (options.ld.empty() || open_output_file(s.ld, options.ld, message) == 0) &&
               (options.windows.empty() || open_output_file(s.markers, options.windows, message) == 0);
  if (!opened) {
    discard_output_file(s.table);
    discard_output_file(s.summary);
    discard_output_file(s.ld);
    close_vcf(s.in.vcf);
    return refuse(message, 1);
  }
  write_window_haplotype_header(s.table.stream, options);
  if (s.summary.stream != nullptr) write_window_summary_header(s.summary.stream);
  if (s.ld.stream != nullptr) write_window_ld_header(s.ld.stream);
  if (s.markers.stream != nullptr) write_window_table_header(s.markers.stream);
  int threads = options.threads > 0 ? options.threads : worker_threads();
  run_all_blocks(s, threads);
  report_tally(s);
  close_vcf(s.in.vcf);
  if (finish_outputs(s) != 0) return 1;
  return s.failures > 0 ? 1 : 0;
}
