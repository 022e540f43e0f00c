// The shared pipeline of pooledhap-batch. A job source (folders, the windows
// of a VCF/BCF, the windows of a long table) hands out jobs; the pipeline
// runs them on one scheduler with one memory admission, writes their rows
// in the source's order through one reorder buffer, and opens, flushes,
// checks and renames one set of tables together. Its refusals (an output
// at an input, two tables on one file, another run's rows) are the same for
// every source.
#ifndef POOLEDHAP_BATCH_PIPELINE_H
#define POOLEDHAP_BATCH_PIPELINE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "batch.h"
#include "pool_data.h"

// The tables a run may write, in the order the options name them.
enum table_kind { table_haplotypes, table_summary, table_ld, table_alleles, table_windows, table_kinds };

// One job in the source's order: a folder, a window, or a note (a record
// that could not be read, said at its place in the order).
struct pipeline_job {
  std::string name;   // the key of its rows, as given
  std::string shown;  // as the tables and messages show it
  int scanned = 0;    // n, N, L known before it runs
  int n = 0, N = 0, L = 0;
  std::string needs;  // what makes its memory, for a refusal: "para.txt: 3 loci and 5 pools"
  double cost = 0.0;  // expected work: the costliest near the head starts first
  long long need_alone = 0, need_wide = 0;  // peak memory on one thread, and with the pool
  long long result_bytes = 0;  // its estimate, from its start until its rows are written
  long long data_bytes = 0;    // its data, from its reading until its rows are written
  pool_data data;            // a window's data; a folder reads its own files
  long long skipped = 0;     // a window's records passed over
  std::string note;          // set: not run, only said
  data_set_result result;
  char started = 0, done = 0, retry_alone = 0;
};

// Where the jobs come from, and how their rows look. The functions are
// called by one thread at a time.
struct job_source {
  const char *noun = "folder";      // "folder" or "window": progress line and tally
  std::size_t lookahead = 64;       // jobs read ahead of the first unwritten one
  long long progress_every = 1;     // the progress line is drawn each this many jobs done
  long long total = -1;             // jobs, when known before the run
  int names_known = 0;              // every job's name is known before the run
  std::vector<std::string> names;   // then: their names as the tables show them
  int max_examples = -1;            // messages said before only the tally speaks; -1: all
  std::vector<std::string> inputs;  // files no output may replace, existing or not
  long long largest_need = 0;       // peak memory of its largest job, for the thread count
  // The next job: 1, or 0 at the end.
  std::function<int(pipeline_job &job)> next;
  std::function<void(pipeline_job &job, data_set_progress *progress)> run;
  // tables[k] is null for a table not written.
  std::function<void(std::FILE *const *tables)> write_headers;
  std::function<void(std::FILE *const *tables, const pipeline_job &job)> write_rows;
  // Peak memory of a job at `threads` threads (0 when unknown).
  std::function<long long(const pipeline_job &job, int threads)> need;
  // Part of the input read so far, 0 to 1, for the time left; -1 unknown.
  std::function<double()> fraction_read;
  // A line said at the end (the records of a VCF), or empty.
  std::function<std::string(long long windows)> closing_line;
};

// The tables' paths by kind, from the options; "" for one not written
// (the haplotype table: standard output).
std::vector<std::string> table_paths(const batch_options &options);

// Refuses what would make the run write what it must not: an output that
// is an input (existing or not), a folder, another output or standard
// output; a table that is not of this kind, and, when the source knows its
// names, one that holds rows of another run. Returns 0, or 2 with the
// message on the error stream.
int refuse_outputs(const batch_options &options, const job_source &source);

// Runs every job and writes the tables; returns the exit status.
int run_pipeline(const batch_options &options, job_source &source);

// Says "pooledhap-batch: MESSAGE" on the error stream; returns status.
int refuse(const std::string &message, int status);

#endif
