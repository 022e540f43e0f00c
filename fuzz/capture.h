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

#endif
