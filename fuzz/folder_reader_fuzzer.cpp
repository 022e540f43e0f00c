// A folder as the likelihood fit reads it, from arbitrary bytes: the first
// three give the pool number N (1..20), the loci L (1..10) and the pool size
// n (1..256), and whether real_data.txt holds counts; the rest is split at
// the first byte 0xff into pool_sizes.txt (absent when there is no 0xff)
// and real_data.txt. The readers either give a size from 1 to 1073741823
// for every pool and, for every cell, NaN or a count from 0 to 2 n_i, or
// throw one line that names the file.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "batch.h"
#include "capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int N = 1 + data[0] % 20, L = 1 + data[1] % 10, n = 1 + data[2];
  const int counts = data[0] >= 128;
  const uint8_t *rest = data + 3;
  std::size_t left = size - 3;
  const std::string &folder = scratch_folder();
  const uint8_t *split = static_cast<const uint8_t *>(std::memchr(rest, 0xff, left));
  unlink((folder + "/pool_sizes.txt").c_str());
  if (split != nullptr) {
    write_bytes(folder + "/pool_sizes.txt", rest, static_cast<std::size_t>(split - rest));
    left -= static_cast<std::size_t>(split - rest) + 1;
    rest = split + 1;
  }
  write_bytes(folder + "/real_data.txt", rest, left);
  std::vector<int> sizes;
  pool_data pools;
  std::string out = captured_stdout([&] {
    try {
      read_pool_sizes(folder.c_str(), N, n, sizes);
      read_folder_pool_data(folder.c_str(), N, L, sizes, counts, pools);
    } catch (const run_error &e) {
      std::string text = e.what();
      if (!is_one_message(text, "pool_sizes.txt") && !is_one_message(text, "real_data.txt"))
        std::abort();
      sizes.clear();
    }
  });
  if (!out.empty()) std::abort();
  if (sizes.empty()) return 0;
  if (static_cast<int>(sizes.size()) != N || pools.N != N || pools.L != L) std::abort();
  for (int i = 0; i < N; i++) {
    if (sizes[i] < 1 || sizes[i] > 1073741823) std::abort();
    for (int j = 0; j < L; j++) {
      double c = pools.count[static_cast<std::size_t>(i) * L + j];
      if (!std::isnan(c) && !(c >= 0.0 && c <= 2.0 * sizes[i])) std::abort();
    }
  }
  return 0;
}
