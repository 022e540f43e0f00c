// The parts of the shared pipeline, for its own files only: the state the
// scheduler, the progress line and the table commit share, and what each
// part gives the others. The scheduler and reorder buffer are schedule.cpp,
// the progress line and the error stream progress.cpp, the tables' commit
// commit.cpp, the memory a run may take memory.cpp, the run pipeline.cpp.
#ifndef POOLEDHAP_BATCH_PIPELINE_STATE_H
#define POOLEDHAP_BATCH_PIPELINE_STATE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "batch_pipeline.h"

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
  long long unexplained = 0;  // long windows whose list misses the pools' allele frequencies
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

inline pipeline_job &job_at(pipeline_state &s, std::size_t i) { return s.jobs[i - s.first]; }

// The scheduler: runs every job of the source on the run's threads and
// writes their rows in the source's order.
void run_jobs(pipeline_state &s);

// The progress line and the error stream, with the lock held: the line
// drawn and cleared, a written job's message said (or counted in the
// tally), and the tally's line at the end of the run.
void draw_progress(pipeline_state &s);
void clear_progress(pipeline_state &s);
void report_job(pipeline_state &s, pipeline_job &j);
std::string tally_line(const pipeline_state &s);
// A job has run another progress_step iterations (context: the state).
void job_moved(void *context);

// The memory arithmetic: the threads that leave room under an
// address-space limit for the largest job, and the memory the running jobs
// may hold together at that thread count.
int threads_within_limit(long long largest, int threads);
long long memory_for_jobs(int threads);

// The tables' commit: a job's name as the check of old tables' rows keeps
// it, and why replacing the tables would lose another run's rows (names
// sorted; null: only the headers are checked), or empty.
std::uint64_t name_hash(const std::string &name);
std::string replaced_tables(const batch_options &options, const job_source &source,
                            const std::vector<std::uint64_t> *names);

#endif
