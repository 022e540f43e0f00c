// The end-to-end tests' one way to run a program: a fresh directory with
// real files, standard input given or held open, each output stream a file,
// closed, a full device or a pseudo-terminal, processor-time and
// address-space limits, arguments; or a function run in a child process.
#ifndef POOLEDHAP_TEST_PROCESS_H
#define POOLEDHAP_TEST_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

// Built with a sanitizer, whose runtime reserves far more address space than
// the tests' address-space caps allow.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#endif

// ---- files ---------------------------------------------------------------

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// The three labelled fields of a para.txt.
std::string para_text(int n, int N, int L);

using file_set = std::map<std::string, std::string>;  // name -> content

// A fresh directory below /tmp, removed with all it holds when the object
// goes out of scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  // Writes the files into the folder `name` below it (created), or into the
  // directory itself when name is empty; returns the folder's path.
  std::string add(const std::string &name, const file_set &files) const;

 private:
  std::string path_;
};

// The names of the directories directly below root, sorted.
std::vector<std::string> subdirectories(const std::string &root);
// The examples of the console tool: the folders of examples/ that hold a
// para.txt (examples/pool-seq holds a VCF for the batch program).
std::vector<std::string> console_examples();

// ---- running a program ---------------------------------------------------

// What one standard stream of the child is. `file`: standard input reads
// process_setup::input, an output stream goes to a file that is read back.
enum class stream { file, null, closed, full, terminal };

struct process_setup {
  std::vector<std::string> argv;  // argv[0]: the program (a path, or a name on PATH)
  std::string dir;                // working directory; empty: a fresh one, removed after
  file_set files;                 // written into the working directory first
  std::string input;              // standard input, for stream::file
  stream in = stream::file, out = stream::file, err = stream::file;
  rlim_t cpu_seconds = 600;       // processor time; a guard that a loaded machine never meets
  rlim_t address_space = RLIM_INFINITY;
  rlim_t file_size = RLIM_INFINITY;  // RLIMIT_FSIZE; no core files are written either way
  unsigned short terminal_columns = 0;  // the pseudo-terminal's width; 0: the system's default
  // When set, standard output is appended to this file (relative to dir)
  // in place of a file of its own, as a shell's >> does.
  std::string append_output_to;
  // When set, the child runs this instead of argv and exits with its value.
  std::function<int()> body;
};

struct process_result {
  std::string out;       // standard output (or what the terminal received, for stream::terminal)
  int status = -1;       // exit status, -1 when it did not exit normally
  std::string err;       // standard error (likewise)
  long long peak_bytes = 0;  // largest resident size of the child
  int signal = 0;        // the signal that ended it, 0 when it exited
};
using tool_result = process_result;
using batch_run = process_result;

// A child started from a setup, for a test that acts while it runs.
class started_process {
 public:
  explicit started_process(const process_setup &setup);
  ~started_process();  // kills a child that was never waited for
  started_process(const started_process &) = delete;
  started_process &operator=(const started_process &) = delete;
  void kill(int signal);
  // Reads what the pseudo-terminal has received so far until `text` is
  // among it or `seconds` have passed: the program's own progress line, an
  // event to wait for instead of a clock. True when it appeared.
  bool terminal_shows(const std::string &text, double seconds);
  const std::string &terminal_seen() const { return terminal_seen_; }
  process_result wait();

 private:
  std::string terminal_seen_;
  std::unique_ptr<temp_dir> own_dir_;
  std::string dir_;
  stream out_, err_;
  bool appended_;
  pid_t pid_ = -1;
  int terminal_ = -1;
};

// Runs the child to its end.
process_result run_process(const process_setup &setup);

// The console tool (or another binary) in a fresh directory holding files,
// with stdin_text as standard input.
tool_result run_tool(const file_set &files, const std::string &stdin_text,
                     const std::string &binary = POOLEDHAP_BIN,
                     const std::vector<std::string> &extra_args = {});

// The project's data generator writing a data set into dir.
void generate_data_set(const std::string &dir, const std::vector<std::string> &args);

// Runs every job at once on its own thread and returns the results in order.
std::vector<process_result> run_concurrently(
    const std::vector<std::function<process_result()>> &jobs);

// ---- a process with its standard input held open -------------------------

// A file as standard input always ends, and the end of input counts as a
// key, so a file cannot show whether the tool waits for one: these runs
// hold a pipe open instead.

// Wall-clock limit for anything that must happen on its own (an exit, the
// report appearing): a guard against a hung tool only, generous enough that
// a sanitizer build on a machine whose cores are all busy never meets it.
// Waits end as soon as the event is seen, so passing runs never pay for it.
constexpr double settle_seconds = 120.0;
// How long a tool that should be blocked on its standard input is watched
// before the test decides that it is indeed waiting.
constexpr double probe_seconds = 0.3;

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
  live_process(const file_set &files, const std::string &binary = POOLEDHAP_BIN,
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
  const std::string &directory() const { return dir_.path(); }  // where the tool runs
  std::string output() const;
  // What was typed but never read (only meaningful once the process ended).
  std::string unread_input();

 private:
  temp_dir dir_;
  pid_t pid_ = -1;
  int input_write_ = -1, input_read_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// ---- the golden runs -----------------------------------------------------

file_set golden_files(const std::string &name);
std::string golden_stdin(const std::string &name);
std::string golden_stdout(const std::string &name);

#endif
