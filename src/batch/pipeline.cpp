// The shared pipeline: one scheduler, one ordered writer and one table
// commit for every job source. The tables are opened before any job runs,
// the jobs run (schedule.cpp), and the tables are renamed into place only
// when all are whole.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "batch_pipeline_state.h"
#include "parallel.h"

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
    std::string text = source.closing_line(s.finished);
    // Several lines, each said on its own.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.find('\n', at), text.size());
      refuse(text.substr(at, end - at), 0);
      at = end + 1;
    }
  }
  if (source.max_examples >= 0 || s.unconverged > 0 || s.unexplained > 0) {
    std::string line = tally_line(s);
    if (!line.empty()) refuse(line, 0);
  }
  if (commit_output_files(files, table_kinds, message) != 0) return refuse(message, 1);
  if (s.unreadable > 0) return 2;
  return s.failures > 0 ? 1 : 0;
}
