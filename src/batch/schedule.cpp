// The scheduler and the reorder buffer of the shared pipeline. Jobs are
// read ahead of the first unwritten one (a bounded number, and a bounded
// number of bytes), started largest first among the next few, each on one
// thread, when the memory it needs fits beside the jobs running; the job on
// the thread that holds the worker pool also uses every thread the others
// leave idle. Rows are written in the source's order as soon as a job and
// all before it are done, so neither the bytes of the tables nor which jobs
// fail depend on the thread count.
#include <algorithm>
#include <exception>
#include <new>
#include <thread>
#include <unistd.h>

#include "batch_pipeline_state.h"
#include "parallel.h"

namespace {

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

}  // namespace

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
