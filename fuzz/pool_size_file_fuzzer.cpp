// A --pool-sizes file as arbitrary bytes: the reader either gives sizes from
// 1 to 1073741823, at least one, or throws one escaped line that names the
// file.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "capture.h"
#include "genome.h"
#include "run_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = scratch_folder() + "/sizes.txt";
  write_bytes(path, data, size);
  std::map<std::string, int> sizes;
  try {
    sizes = read_pool_size_file(path);
  } catch (const run_error &e) {
    if (!is_escaped_message(e.what(), path + ":") || e.kind() == error_kind::out_of_memory)
      std::abort();
    return 0;
  }
  if (sizes.empty()) std::abort();
  for (const auto &s : sizes)
    if (s.first.empty() || s.second < 1 || s.second > 1073741823) std::abort();
  return 0;
}
