/*
 * Runs programs as child processes and collects what they print and how they end. started_process
 * and live_process both prepare three descriptors and hand them to start_child, which forks,
 * applies the limits and executes the program. File output lands in hidden files in the working
 * directory and is read back from there by name. A started_process is finished by one call of
 * wait(), while a live_process is polled as its input pipe stays open. Both destructors kill and
 * reap a child that has not been reaped yet.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

const char *const start_prompt =
    "Please setup the parameters in para.txt, and import the data into real_data.txt.\n";

using clock_type = std::chrono::steady_clock;

// ---- files ---------------------------------------------------------------

std::string read_file(const std::string &path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string para_text(int n, int N, int L) {
  return "pool size    >>" + std::to_string(n) + "\npool number  >>" + std::to_string(N) +
         "\nloci         >>" + std::to_string(L) + "\n";
}

temp_dir::temp_dir() {
  // mkdtemp replaces the X's in place, so the name has to be a writable array and not a pointer to
  // a literal.
  char name[] = "/tmp/pooledhap_test_XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

temp_dir::~temp_dir() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::add(const std::string &name, const file_set &files) const {
  std::string folder = name.empty() ? path_ : path_ + "/" + name;
  if (!name.empty()) mkdir(folder.c_str(), 0755);
  for (const auto &f : files) write_file(folder + "/" + f.first, f.second);
  return folder;
}

std::vector<std::string> subdirectories(const std::string &root) {
  std::vector<std::string> names;
  // A root that cannot be opened gives an empty list, so callers that loop over the names should
  // check for that first.
  if (DIR *d = opendir(root.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' && e->d_type == DT_DIR) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> console_examples() {
  std::vector<std::string> names;
  for (const std::string &name : subdirectories(POOLEDHAP_EXAMPLES_DIR))
    if (access((std::string(POOLEDHAP_EXAMPLES_DIR) + "/" + name + "/para.txt").c_str(), F_OK) == 0)
      names.push_back(name);
  return names;
}

// ---- running a program ---------------------------------------------------

namespace {

int open_cloexec(const std::string &path, int flags) {
  // Tests start children from several threads at once. Without close-on-exec, a child could
  // inherit descriptors meant for another one. The mode matters only when the flags create the
  // file.
  return open(path.c_str(), flags | O_CLOEXEC, 0644);
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Starts the child in dir with fds[i] on descriptor i (-1: closed). Between
// fork and exec only calls that are safe in the child of a threaded process.
pid_t start_child(const process_setup &setup, const std::string &dir, const int fds[3]) {
  // Built before the fork, because allocating memory in the child of a threaded process can
  // deadlock. The pointers refer to the strings in setup.argv.
  std::vector<char *> argv;
  for (const std::string &a : setup.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Failures in preparing the child end with 126 and a failed exec with 127, as in a shell. _exit
  // skips the exit handlers and stdio buffers copied from the test program.
  if (chdir(dir.c_str()) != 0) _exit(126);
  if (setup.cpu_seconds != RLIM_INFINITY) {
    rlimit cpu{setup.cpu_seconds, setup.cpu_seconds};
    setrlimit(RLIMIT_CPU, &cpu);
  }
  if (setup.address_space != RLIM_INFINITY) {
    rlimit space{setup.address_space, setup.address_space};
    if (setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
  }
  if (setup.file_size != RLIM_INFINITY) {
    rlimit size{setup.file_size, setup.file_size};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(126);
  }
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (int i = 0; i < 3; i++)
    if (fds[i] >= 0 && dup2(fds[i], i) < 0) _exit(126);
  // Closed streams are closed last, so that no other one takes their place.
  for (int i = 0; i < 3; i++)
    if (fds[i] < 0) close(i);
  if (setup.body) _exit(setup.body());
  execvp(argv[0], argv.data());
  _exit(127);
}

// The descriptor a stream of the child gets; -1 for a closed one.
int stream_descriptor(stream s, int fd, const std::string &dir, int terminal) {
  const char *const names[3] = {"/.stdin", "/.stdout", "/.stderr"};
  int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
  switch (s) {
    case stream::file: return open_cloexec(dir + names[fd], flags);
    case stream::null: return open_cloexec("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Each write to /dev/full fails with "no space left on device".
    case stream::full: return open_cloexec("/dev/full", O_WRONLY);
    case stream::terminal: return terminal;
    case stream::closed: return -1;
  }
  return -1;
}

std::string read_all(int fd) {
  std::string seen;
  char buffer[4096];
  // A negative result ends the loop just as zero does: on Linux, reading a pseudo-terminal's
  // master side fails with EIO once the last slave descriptor is closed.
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
    seen.append(buffer, static_cast<std::size_t>(got));
  return seen;
}

}  // namespace

started_process::started_process(const process_setup &setup)
    : dir_(setup.dir), out_(setup.out), err_(setup.err), appended_(!setup.append_output_to.empty()) {
  if (dir_.empty()) {
    own_dir_.reset(new temp_dir);
    dir_ = own_dir_->path();
  }
  for (const auto &f : setup.files) write_file(dir_ + "/" + f.first, f.second);
  // Must come before the descriptors are made, since .stdin is opened for reading without being
  // created.
  if (setup.in == stream::file) write_file(dir_ + "/.stdin", setup.input);

  int slave = -1;
  if (setup.out == stream::terminal || setup.err == stream::terminal) {
    winsize size = {24, setup.terminal_columns, 0, 0};
    if (openpty(&terminal_, &slave, nullptr, nullptr,
                setup.terminal_columns > 0 ? &size : nullptr) != 0)
      throw std::runtime_error("no pseudo-terminal");
    set_cloexec(terminal_);
    set_cloexec(slave);
  }
  int fds[3] = {stream_descriptor(setup.in, 0, dir_, slave),
                appended_ ? open_cloexec(dir_ + "/" + setup.append_output_to,
                                         O_WRONLY | O_CREAT | O_APPEND)
                          : stream_descriptor(setup.out, 1, dir_, slave),
                stream_descriptor(setup.err, 2, dir_, slave)};
  // Only a closed stream may have -1. Standard input set to terminal while neither output is one
  // also ends here, because no pseudo-terminal was opened.
  const stream kinds[3] = {setup.in, setup.out, setup.err};
  for (int i = 0; i < 3; i++)
    if (kinds[i] != stream::closed && fds[i] < 0) throw std::runtime_error("cannot open a stream");
  pid_ = start_child(setup, dir_, fds);
  // The slave can serve several streams, so it is skipped here and closed once below; a second
  // close could hit a number already reused by another thread.
  for (int fd : fds)
    if (fd >= 0 && fd != slave) close(fd);
  // The parent must give up its copy: the master side reports the end only when no slave
  // descriptor is left, and wait() would otherwise block forever.
  if (slave >= 0) close(slave);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

started_process::~started_process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (terminal_ >= 0) close(terminal_);
}

void started_process::kill(int signal) {
  // After wait() pid_ is -1, and ::kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

bool started_process::terminal_shows(const std::string &text, double seconds) {
  auto deadline = seconds_from_now(seconds);
  // The search covers all text received so far, so a match split over two reads is found and one
  // already seen returns true at once.
  while (terminal_seen_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (terminal_ < 0 || left.count() <= 0) return false;
    pollfd p{terminal_, POLLIN, 0};
    // Each poll lasts at most 100 ms; a timeout or an interruption goes back to the deadline
    // check.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(terminal_, buffer, sizeof buffer);
    if (got <= 0) return false;  // the child has closed its side
    terminal_seen_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

process_result started_process::wait() {
  // Text already taken by terminal_shows is no longer in the terminal, so the result starts with
  // it.
  std::string on_terminal = terminal_seen_;
  if (terminal_ >= 0) {
    // Drained before the child is reaped: a child blocked on a full terminal buffer would never
    // exit.
    on_terminal += read_all(terminal_);  // ends when the child has closed its side
    close(terminal_);
    terminal_ = -1;
  }
  int raw = 0;
  rusage usage{};
  // wait4 also gives the resource usage of this one child. Call wait() only once: pid_ becomes -1
  // afterwards, which wait4 takes to mean any child.
  wait4(pid_, &raw, 0, &usage);
  pid_ = -1;
  process_result r;
  // A child that exits with 1 gives status 1 and signal 0; one ended by SIGKILL gives status -1
  // and signal 9.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  r.peak_bytes = static_cast<long long>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
  // Appended output is left for the test to read from its file, so out stays empty. With both
  // outputs on the terminal, out and err hold the same mixed text.
  r.out = out_ == stream::file && !appended_ ? read_file(dir_ + "/.stdout")
          : out_ == stream::terminal ? on_terminal : "";
  r.err = err_ == stream::file ? read_file(dir_ + "/.stderr")
          : err_ == stream::terminal ? on_terminal : "";
  std::remove((dir_ + "/.stdin").c_str());
  std::remove((dir_ + "/.stdout").c_str());
  std::remove((dir_ + "/.stderr").c_str());
  return r;
}

// The temporary object lives until the end of the full expression, so a directory of its own is
// removed only after wait() has read the results.
process_result run_process(const process_setup &setup) { return started_process(setup).wait(); }

tool_result run_tool(const file_set &files, const std::string &stdin_text,
                     const std::string &binary, const std::vector<std::string> &extra_args) {
  process_setup setup;
  setup.argv = {binary};
  setup.argv.insert(setup.argv.end(), extra_args.begin(), extra_args.end());
  setup.files = files;
  setup.input = stdin_text;
  return run_process(setup);
}

void generate_data_set(const std::string &dir, const std::vector<std::string> &args) {
  process_setup setup;
  setup.argv = {"python3", POOLEDHAP_GENERATOR};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  setup.argv.insert(setup.argv.end(), {"--out", dir});
  setup.dir = dir;
  // Standard error stays a file, so its text can go into the exception below.
  setup.in = setup.out = stream::null;
  process_result r = run_process(setup);
  if (r.status != 0) throw std::runtime_error("the generator failed: " + r.err);
}

std::vector<process_result> run_concurrently(
    const std::vector<std::function<process_result()>> &jobs) {
  std::vector<std::future<process_result>> running;
  // The async policy forces a thread for each job; the default one could defer jobs and run them
  // one after another.
  for (const auto &job : jobs) running.push_back(std::async(std::launch::async, job));
  std::vector<process_result> results;
  // get() rethrows a job's exception. The remaining futures then block in their destructors until
  // their jobs end, so what the jobs refer to is still alive while they run.
  for (auto &r : running) results.push_back(r.get());
  return results;
}

// ---- a process with its standard input held open -------------------------

live_process::live_process(const file_set &files, const std::string &binary,
                           const std::vector<std::string> &args) {
  dir_.add("", files);
  int fds[2];
  // pipe and then FD_CLOEXEC (pipe2 is not everywhere): the test starts no
  // other process between the two calls, so no child can inherit the ends.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // If the child inherited the write end, it would keep its own input open and never see the end
  // after close_input().
  for (int fd : fds) set_cloexec(fd);
  // The test keeps its own read end: a write never meets a closed pipe, and
  // after the end of the run the bytes left in the pipe show what was not read.
  input_read_ = fds[0];
  input_write_ = fds[1];
  process_setup setup;
  setup.argv = {binary};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  int out = stream_descriptor(stream::file, 1, dir_.path(), -1);
  int err = stream_descriptor(stream::file, 2, dir_.path(), -1);
  if (out < 0 || err < 0) throw std::runtime_error("cannot open the output files");
  int child_fds[3] = {input_read_, out, err};
  pid_ = start_child(setup, dir_.path(), child_fds);
  close(out);
  close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

live_process::~live_process() {
  // Once ended_ is set the child has been reaped and its number may belong to another process, so
  // it must not be signalled.
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (input_write_ >= 0) close(input_write_);
  if (input_read_ >= 0) close(input_read_);
}

void live_process::type(const std::string &keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    // A write may take only part of the keys, so the loop continues from the first byte not yet
    // written.
    ssize_t n = write(input_write_, keys.data() + done, keys.size() - done);
    if (n <= 0) throw std::runtime_error("write to the tool failed");
    done += static_cast<std::size_t>(n);
  }
}

void live_process::close_input() {
  if (input_write_ >= 0) close(input_write_);
  // Makes a second call harmless and keeps the destructor from closing the number again.
  input_write_ = -1;
}

bool live_process::running() {
  if (ended_) return false;
  int raw;
  // WNOHANG returns at once while the child runs. The call that sees the end also reaps it, so
  // ended_ and status_ are recorded here for good.
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    ended_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return !ended_;
}

bool live_process::exits_within(double seconds) { return exits_by(seconds_from_now(seconds)); }

bool live_process::exits_by(clock_type::time_point deadline) {
  // The process is checked before the clock, so a run that has already ended counts as true even
  // when the shared deadline has passed.
  while (running()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool live_process::shows_within(const std::string &expected, double seconds) {
  auto deadline = seconds_from_now(seconds);
  for (;;) {
    // The whole output must match: text beyond the expected one makes this fail, even if it began
    // correctly.
    if (output() == expected) return true;
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string live_process::output() const { return read_file(dir_ / ".stdout"); }

std::string live_process::unread_input() {
  // Asking for the count first avoids a read that would block on an empty pipe whose write end is
  // still open. The read removes the bytes, so a second call returns an empty string.
  int available = 0;
  if (ioctl(input_read_, FIONREAD, &available) != 0 || available <= 0) return "";
  std::string left(static_cast<std::size_t>(available), '\0');
  ssize_t n = read(input_read_, &left[0], left.size());
  left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return left;
}

// ---- the golden runs -----------------------------------------------------

static std::string golden_path(const std::string &name, const std::string &file) {
  return std::string(POOLEDHAP_GOLDEN_DIR) + "/" + name + "/" + file;
}

file_set golden_files(const std::string &name) {
  // Only the inputs are loaded; the recorded keys are separate, so a test can type its own.
  return {{"para.txt", read_file(golden_path(name, "para.txt"))},
          {"real_data.txt", read_file(golden_path(name, "real_data.txt"))}};
}
std::string golden_stdin(const std::string &name) { return read_file(golden_path(name, "stdin.txt")); }
std::string golden_stdout(const std::string &name) {
  return read_file(golden_path(name, "stdout.txt"));
}
