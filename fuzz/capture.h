// Standard output of one call, captured in memory so that a target can check
// what the readers print.
#ifndef POOLEDHAP_FUZZ_CAPTURE_H
#define POOLEDHAP_FUZZ_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

template <typename F>
std::string captured_stdout(F &&call) {
  char *text = nullptr;
  std::size_t length = 0;
  std::FILE *saved = stdout;
  std::FILE *memory = open_memstream(&text, &length);
  if (memory == nullptr) std::abort();
  stdout = memory;
  call();
  stdout = saved;
  std::fclose(memory);
  std::string out(text, length);
  std::free(text);
  return out;
}

// The bytes as a read-only file, exactly `size` long.
inline std::FILE *memory_file(const unsigned char *data, std::size_t size) {
  std::FILE *file = fmemopen(const_cast<unsigned char *>(data), size, "r");
  if (file == nullptr) std::abort();
  return file;
}

// A refusal or a data message: exactly one line, starting with `prefix`.
inline bool is_one_message(const std::string &out, const std::string &prefix) {
  return out.size() > prefix.size() && out.compare(0, prefix.size(), prefix) == 0 &&
         out.find('\n') == out.size() - 1;
}

// The bytes as the file `path` (written again for each input), for the
// readers that take a path.
inline void write_bytes(const std::string &path, const unsigned char *data, std::size_t size) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();
}

// A folder of this process's own below /tmp, made once.
inline const std::string &scratch_folder() {
  static std::string folder = [] {
    char name[] = "/tmp/pooledhap-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

// A message of a file reader: one line that starts with `prefix` and holds
// no control byte, as the readers escape every name and value they quote.
inline bool is_escaped_message(const std::string &text, const std::string &prefix) {
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

#endif
