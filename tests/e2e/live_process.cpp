/*
 * Starts the tool as a child process in its own temporary directory and lets a test feed it keys
 * and watch it while it runs. Keys travel through a pipe whose two ends the parent keeps, while
 * standard output goes to a file that is read afresh at each look. The end of the run is noticed
 * only by polling in running(), which also records the exit status, so status() means something
 * only after one of the waits has seen the exit. The functions at the end run jobs in parallel and
 * load the stored golden runs.
 */
#include "live_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

const char *const start_prompt =
    "Please setup the parameters in para.txt, and import the data into real_data.txt.\n";

using clock_type = std::chrono::steady_clock;

static void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

live_process::live_process(const file_set &files,
                           const std::string &binary, const std::vector<std::string> &args) {
  // mkdtemp fills in the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/pooledhap_live_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  for (const auto &f : files) write_file(dir_ + "/" + f.first, f.second);
  std::string out_path = dir_ + "/.stdout";

  int fds[2];
  // pipe and then FD_CLOEXEC (pipe2 is not everywhere): the test starts no
  // other process between the two calls, so no child can inherit the ends.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The flag closes both original ends in the child at execv, while the copy that dup2 puts on
  // descriptor 0 stays open. If the child kept a write end, it would never see the end of input
  // after close_input().
  for (int fd : fds)
    if (fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) != 0)
      throw std::runtime_error("fcntl failed");
  // The test keeps its own read end: a write never meets a closed pipe, and
  // after the end of the run the bytes left in the pipe show what was not read.
  input_read_ = fds[0];
  input_write_ = fds[1];

  std::vector<std::string> words{binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of words, which must not change from here until execv.
  for (auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 127 marks a child that failed before the tool started. _exit skips the parent's exit
    // handlers and buffered output, which the fork copied.
    if (out < 0 || chdir(dir_.c_str()) != 0 || dup2(fds[0], 0) < 0 || dup2(out, 1) < 0)
      _exit(127);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

live_process::~live_process() {
  // A process already reaped must not be signalled, since its number may belong to another one by
  // now. The child is killed and reaped before its directory is removed, so it cannot write there
  // meanwhile.
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (input_write_ >= 0) close(input_write_);
  if (input_read_ >= 0) close(input_read_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void live_process::type(const std::string &keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    // write may take only part of the keys, so the loop goes on from the first byte not yet
    // accepted.
    ssize_t n = write(input_write_, keys.data() + done, keys.size() - done);
    if (n <= 0) throw std::runtime_error("write to the tool failed");
    done += static_cast<std::size_t>(n);
  }
}

void live_process::close_input() {
  if (input_write_ >= 0) close(input_write_);
  // The -1 keeps a second call, or the destructor, from closing a descriptor number that may have
  // been reused.
  input_write_ = -1;
}

bool live_process::running() {
  if (ended_) return false;
  int raw;
  // WNOHANG makes waitpid return 0 at once while the child runs. A child can be reaped only once,
  // so ended_ keeps later calls from asking again.
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    ended_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return !ended_;
}

bool live_process::exits_within(double seconds) { return exits_by(seconds_from_now(seconds)); }

bool live_process::exits_by(clock_type::time_point deadline) {
  // The process is checked before the clock, so even a deadline already past gives one look; runs
  // sharing a deadline rely on this.
  while (running()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool live_process::shows_within(const std::string &expected, double seconds) {
  auto deadline = seconds_from_now(seconds);
  for (;;) {
    // The whole output must match, so a tool that has already printed more than the expected text
    // never satisfies this.
    if (output() == expected) return true;
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string live_process::output() const { return read_file(dir_ + "/.stdout"); }

std::string live_process::unread_input() {
  int available = 0;
  // Asking for the byte count first keeps read from blocking on an empty pipe whose write end is
  // still open. The bytes are consumed, so a second call does not return them again.
  if (ioctl(input_read_, FIONREAD, &available) != 0 || available <= 0) return "";
  std::string left(static_cast<std::size_t>(available), '\0');
  ssize_t n = read(input_read_, &left[0], left.size());
  left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return left;
}

std::vector<tool_result> run_concurrently(const std::vector<std::function<tool_result()>> &jobs) {
  std::vector<std::future<tool_result>> running;
  for (const auto &job : jobs) running.push_back(std::async(std::launch::async, job));
  std::vector<tool_result> results;
  // Results are collected only after all jobs have started; calling get() in the first loop would
  // run them one by one. get() also rethrows a job's exception here.
  for (auto &r : running) results.push_back(r.get());
  return results;
}

static std::string golden_path(const std::string &name, const std::string &file) {
  return std::string(POOLEDHAP_GOLDEN_DIR) + "/" + name + "/" + file;
}

file_set golden_files(const std::string &name) {
  return {{"para.txt", read_file(golden_path(name, "para.txt"))},
          {"real_data.txt", read_file(golden_path(name, "real_data.txt"))}};
}
std::string golden_stdin(const std::string &name) { return read_file(golden_path(name, "stdin.txt")); }
std::string golden_stdout(const std::string &name) {
  return read_file(golden_path(name, "stdout.txt"));
}
