// Output files that are either complete or absent: each is written to a
// temporary file beside its final name and renamed over it at the end, so a
// run that fails, is killed or races another leaves the previous file or a
// whole new one, never a torn table.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "run_error.h"

namespace {

// The temporaries the signal handler removes. Plain arrays: the handler may
// only touch what needs no lock and no allocation.
const int max_temporaries = 8;
char temporary_names[max_temporaries][PATH_MAX + 32];
volatile sig_atomic_t temporary_used[max_temporaries];

const int fatal_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU};

void remove_temporaries_and_die(int sig) {
  for (int i = 0; i < max_temporaries; i++)
    if (temporary_used[i]) unlink(temporary_names[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Signals blocked while a temporary is created or renamed, so the handler
// never sees a file that exists but is not listed, or the reverse.
struct signals_blocked {
  sigset_t old;
  signals_blocked() {
    sigset_t all;
    sigemptyset(&all);
    for (int sig : fatal_signals) sigaddset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
  }
  ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

int list_temporary(const std::string &name) {
  if (name.size() >= sizeof temporary_names[0]) return -1;
  for (int i = 0; i < max_temporaries; i++)
    if (!temporary_used[i]) {
      std::memcpy(temporary_names[i], name.c_str(), name.size() + 1);
      temporary_used[i] = 1;
      return i;
    }
  return -1;
}

void unlist_temporary(int slot) {
  if (slot >= 0) temporary_used[slot] = 0;
}

std::string system_message(const std::string &path, int error) {
  return "cannot write " + escape_name(path) + ": " + std::strerror(error);
}

// The file a name leads to (symbolic links followed), or for a name that
// does not exist yet, its folder's real path and its own last component.
struct file_identity {
  int exists = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

std::string parent_of(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string last_component(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

file_identity identify(const std::string &path) {
  file_identity id;
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    id.exists = 1;
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) {
    id.path = resolved;
  } else if (realpath(parent_of(path).c_str(), resolved) != nullptr) {
    id.path = std::string(resolved) + "/" + last_component(path);
  } else {
    id.path = path;
  }
  return id;
}

int same_file(const file_identity &a, const file_identity &b) {
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return !a.exists && !b.exists && a.path == b.path;
}

// Standard output as the file it is: a regular file, a pipe or a device
// (/dev/stdout names the same), so that no other table lands in it. The
// null device takes any number of tables.
int is_null_device(const struct stat &info) {
  struct stat null_device;
  return S_ISCHR(info.st_mode) && stat("/dev/null", &null_device) == 0 &&
         info.st_rdev == null_device.st_rdev;
}

file_identity standard_output_identity() {
  file_identity id;
  struct stat info;
  if (fstat(STDOUT_FILENO, &info) == 0 && !is_null_device(info)) {
    id.exists = 1;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.path = "standard output";
  }
  return id;
}

}  // namespace

int is_standard_output(const std::string &path) { return path.empty() || path == "-"; }

void remove_temporaries_on_signals() {
  for (int sig : fatal_signals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN && sig != SIGPIPE &&
        sig != SIGXFSZ)
      continue;  // ignored by whoever started us (nohup): stays ignored
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporaries_and_die;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

std::string output_conflict(const std::vector<std::string> &outputs,
                            const std::vector<std::string> &inputs) {
  std::vector<file_identity> ids;
  file_identity terminal = standard_output_identity();
  int on_standard_output = 0;
  for (const std::string &path : outputs) {
    if (is_standard_output(path)) {
      if (on_standard_output++) return "two tables cannot both go to standard output";
      ids.push_back(terminal);
      continue;
    }
    file_identity id = identify(path);
    struct stat info;
    if (id.exists && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return "output " + escape_name(path) + " is a folder, not a file";
    if (id.exists && stat(path.c_str(), &info) == 0 && is_null_device(info)) {
      ids.push_back(file_identity());  // matches nothing
      continue;
    }
    for (std::size_t i = 0; i < ids.size(); i++)
      if (same_file(ids[i], id))
        return "two tables cannot be written to the same file (" + escape_name(path) + ")";
    ids.push_back(id);
  }
  // An input that does not exist yet is compared by its path: a table
  // written there would be read as that input by a later run (a folder's
  // pool_sizes.txt, the index of a VCF).
  for (const std::string &input : inputs) {
    file_identity in = identify(input);
    for (std::size_t i = 0; i < ids.size(); i++)
      if ((ids[i].exists || !ids[i].path.empty()) && same_file(ids[i], in))
        return "output " + (is_standard_output(outputs[i]) ? std::string("(standard output)")
                                                            : escape_name(outputs[i])) +
               " is the input " + escape_name(input);
  }
  return "";
}

int open_output_file(output_file &f, const std::string &path, std::string &message) {
  f = output_file();
  f.path = path;
  if (is_standard_output(path)) {
    f.stream = stdout;
    return 0;
  }
  // A device or a pipe is written directly: there is nothing to tear, and a
  // rename would replace it.
  struct stat info;
  int exists = stat(path.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    if (is_compressed_name(path)) {
      f.fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (f.fd < 0) {
        message = system_message(path, errno);
        return 1;
      }
      f.stream = open_compressed_stream(f.fd, message);
      f.compressed = 1;
      if (f.stream == nullptr) close(f.fd), f.fd = -1;
      return f.stream == nullptr;
    }
    f.stream = std::fopen(path.c_str(), "w");
    if (f.stream == nullptr) message = system_message(path, errno);
    return f.stream == nullptr;
  }
  // Beside the file a symbolic link leads to, so the rename keeps the link.
  char resolved[PATH_MAX];
  f.final_path = exists && realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  std::string name = parent_of(f.final_path) + "/." + last_component(f.final_path) + ".XXXXXX";
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  {
    signals_blocked blocked;
    int fd = mkstemp(text.data());
    if (fd < 0) {
      message = system_message(path, errno);
      return 1;
    }
    f.temporary = text.data();
    f.slot = list_temporary(f.temporary);
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, exists ? (info.st_mode & 07777) : (0666 & ~mask));
    if (is_compressed_name(path)) {
      f.fd = fd;
      f.compressed = 1;
      f.stream = open_compressed_stream(fd, message);
      if (f.stream == nullptr) {
        close(fd);
        f.fd = -1;
        unlink(f.temporary.c_str());
        unlist_temporary(f.slot);
        return 1;
      }
      return 0;
    }
    f.stream = fdopen(fd, "w");
    if (f.stream == nullptr) {
      int error = errno;
      close(fd);
      unlink(f.temporary.c_str());
      unlist_temporary(f.slot);
      message = system_message(path, error);
      return 1;
    }
  }
  return 0;
}

int output_write_error(const output_file &f) {
  if (f.temporary.empty() || f.stream == nullptr) return 0;
  int fd = f.fd >= 0 ? f.fd : fileno(f.stream);
  if (fd < 0 || lseek(fd, 0, SEEK_END) < 0) return 0;
  errno = 0;
  return write(fd, "\n", 1) == 1 ? 0 : errno;
}

// A full disk shows only when the buffers reach the file, so every step is
// checked: flushed, synced and closed; 0, or the system's error.
static int close_output_file(output_file &f) {
  if (f.stream == nullptr) return 0;
  int error = 0;
  if (std::ferror(f.stream)) {
    error = output_write_error(f);
    if (error == 0) error = EIO;
  }
  if (std::fflush(f.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (f.stream == stdout) {
    f.stream = nullptr;
    return error;
  }
  if (f.fd >= 0) {
    // The compressed stream's close writes its last block; the file is
    // synced after that, through the descriptor under it.
    if (std::fclose(f.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    f.stream = nullptr;
    if (error == 0 && !f.temporary.empty() && fsync(f.fd) != 0 && errno != EINVAL) error = errno;
    if (close(f.fd) != 0 && error == 0) error = errno;
    f.fd = -1;
    return error;
  }
  if (error == 0 && !f.temporary.empty() && fsync(fileno(f.stream)) != 0 && errno != EINVAL)
    error = errno;
  if (std::fclose(f.stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  f.stream = nullptr;
  return error;
}

// The closed temporary over its final name; 0, or the system's error.
static int rename_output_file(output_file &f) {
  if (f.temporary.empty()) return 0;
  int error = 0;
  signals_blocked blocked;
  struct stat info;
  int replaces = stat(f.final_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  if (rename(f.temporary.c_str(), f.final_path.c_str()) != 0) {
    error = errno;
    unlink(f.temporary.c_str());
  } else if (f.compressed && replaces) {
    // An index of the table it replaced would point into the wrong rows.
    // Only an index goes: the name may be a file of any kind, an input too.
    for (const char *suffix : {".tbi", ".csi"})
      if (is_table_index(f.final_path + suffix)) unlink((f.final_path + suffix).c_str());
  }
  unlist_temporary(f.slot);
  f.temporary.clear();
  return error;
}

// The table as messages name it: its path as given, or standard output.
static std::string output_name(const output_file &f) {
  return is_standard_output(f.path) ? "standard output" : f.path;
}

int commit_output_file(output_file &f, std::string &message) {
  return commit_output_files(&f, 1, message);
}

// Whole on the disk, every one of them, before the first is renamed: a
// table that cannot be finished leaves every old table in place.
int commit_output_files(output_file *files, int count, std::string &message) {
  for (int t = 0; t < count; t++) {
    int error = close_output_file(files[t]);
    if (error == 0) continue;
    for (int u = 0; u < count; u++) discard_output_file(files[u]);
    message = system_message(output_name(files[t]), error) + (count > 1 ? "; no table was replaced" : "");
    return 1;
  }
  for (int t = 0; t < count; t++) {
    int error = rename_output_file(files[t]);
    if (error == 0) continue;
    for (int u = 0; u < count; u++) discard_output_file(files[u]);
    message = system_message(output_name(files[t]), error);
    return 1;
  }
  return 0;
}

void discard_output_file(output_file &f) {
  if (f.stream != nullptr && f.stream != stdout) std::fclose(f.stream);
  if (f.stream == stdout) std::fflush(stdout);
  f.stream = nullptr;
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
  if (!f.temporary.empty()) {
    signals_blocked blocked;
    unlink(f.temporary.c_str());
    unlist_temporary(f.slot);
    f.temporary.clear();
  }
}
