// real_data.txt as arbitrary bytes, for arbitrary dimensions: the first
// four bytes give the pool number N (2..60), the loci L (1..10) and the pool
// size n (1..300); the rest is the file, read both as frequencies and as
// allele counts. Each reader either fills every cell with a count from 0 to
// 2n, or throws one line; neither prints anything.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "capture.h"
#include "driver.h"
#include "linalg.h"

typedef void (*data_reader)(std::FILE *file, int **allele_counts, int N, int L, int n);

static void check_reader(data_reader read, const uint8_t *data, std::size_t size, int N, int L,
                         int n) {
  int **counts = new_int_matrix(N, L, "fuzz: counts\n", "fuzz: counts\n", 0);
  for (int k = 0; k < N; k++)
    for (int l = 0; l < L; l++) counts[k][l] = INT_MIN;

  std::FILE *file = memory_file(data, size);
  std::string error;
  std::string out = captured_stdout([&] {
    try {
      read(file, counts, N, L, n);
    } catch (const run_error &e) {
      error = e.what();
    }
  });
  std::fclose(file);

  if (!out.empty()) std::abort();
  if (error.empty()) {
    for (int k = 0; k < N; k++)
      for (int l = 0; l < L; l++)
        if (counts[k][l] < 0 || counts[k][l] > 2 * n) std::abort();
  } else if (!is_one_message(error, "real_data.txt: ")) {
    std::abort();
  }
  free_int_matrix(counts, N);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t header[4] = {0, 0, 0, 0};
  std::size_t header_size = size < 4 ? size : 4;
  for (std::size_t i = 0; i < header_size; i++) header[i] = data[i];
  const int N = 2 + header[0] % 59;
  const int L = 1 + header[1] % 10;
  const int n = 1 + ((header[2] << 8) | header[3]) % 300;
  check_reader(read_pool_values, data + header_size, size - header_size, N, L, n);
  check_reader(read_pool_count_values, data + header_size, size - header_size, N, L, n);
  return 0;
}
