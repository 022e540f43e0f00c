// The real binary run with its standard input held open, so that a test can
// see whether the tool waits for a key: a file as standard input always ends,
// and the end of input counts as a key, so a file cannot show a wait.
#ifndef POOLEDHAP_TEST_LIVE_PROCESS_H
#define POOLEDHAP_TEST_LIVE_PROCESS_H

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "run_tool.h"

// Wall-clock limit for anything that must happen on its own (an exit, the
// report appearing): a guard against a hung tool only, generous enough that
// a sanitizer build on a machine whose cores are all busy never meets it.
// Waits end as soon as the event is seen, so passing runs never pay for it.
constexpr double settle_seconds = 120.0;
// How long a tool that should be blocked on its standard input is watched
// before the test decides that it is indeed waiting.
constexpr double probe_seconds = 0.3;

using file_set = std::map<std::string, std::string>;

extern const char *const start_prompt;

inline std::chrono::steady_clock::time_point seconds_from_now(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

class live_process {
 public:
  // Writes the files into a fresh temporary directory and starts the binary
  // there; standard input is a pipe that stays open until close_input(),
  // standard output goes to a file.
  live_process(const file_set &files,
               const std::string &binary = POOLEDHAP_BIN,
               const std::vector<std::string> &args = {});
  ~live_process();
  live_process(const live_process &) = delete;
  live_process &operator=(const live_process &) = delete;

  void type(const std::string &keys);
  void close_input();
  // True once the process has ended (within the given time, or by the
  // deadline; a deadline lets many runs share one wait).
  bool exits_within(double seconds);
  bool exits_by(std::chrono::steady_clock::time_point deadline);
  bool running();
  // Polls until standard output equals the expected text or time runs out.
  bool shows_within(const std::string &expected, double seconds);
  int status() const { return status_; }  // exit status, -1 if killed or still running
  const std::string &directory() const { return dir_; }  // where the tool runs
  std::string output() const;
  // What was typed but never read (only meaningful once the process ended).
  std::string unread_input();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int input_write_ = -1, input_read_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// Runs every job at once on its own thread and returns the results in order.
std::vector<tool_result> run_concurrently(const std::vector<std::function<tool_result()>> &jobs);

// The files of one golden run.
file_set golden_files(const std::string &name);
std::string golden_stdin(const std::string &name);
std::string golden_stdout(const std::string &name);

#endif
