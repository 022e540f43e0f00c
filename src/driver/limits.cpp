// Parameters the run cannot compute are refused before anything is allocated.
#include <cstdio>
#include <unistd.h>

#include "driver.h"
#include "model.h"
#include "parallel.h"

// 2n is formed in 32-bit integer arithmetic, so n stays below 2^30.
static const int max_pool_size = 1073741823;

// Puts into out what a refusal message shows for a field: its own text when the field was read but
// is out of range, since the int value cannot stand for it then, and otherwise the value.
static void describe(char *out, std::size_t size, const parameter_field &field, int value) {
  if (field.read && field.out_of_range)
    std::snprintf(out, size, "%s", field.text);
  else
    std::snprintf(out, size, "%d", value);
}

static long long vector_bytes(long long length) { return 8 * length; }
// Counts 8 bytes for each row on top of the elements, so 3 rows of 2 four-byte elements come to 24
// + 24 = 48 bytes.
static long long matrix_bytes(long long rows, long long cols, long long element) {
  return 8 * rows + rows * cols * element;
}

// The largest amount of storage the run holds at one time: the workspace
// plus the larger of the first stage's and the refinement's own storage.
long long peak_memory_bytes(long long n, long long N, long long L) {
  (void)n;
  // H doubles with each locus while K and M grow with its square: L = 3 gives H = 8, K = 3 and M =
  // 8, and L = 10 gives H = 1024, K = 45 and M = 57.
  long long H = 1LL << L, K = L * (L - 1) / 2, M = L * (L + 1) / 2 + 2;
  long long batch = worker_threads() < N ? worker_threads() : N;
  long long workspace = 3 * vector_bytes(H) + matrix_bytes(N, L, 4) + vector_bytes(L) +
                        matrix_bytes(L, L, 8) + matrix_bytes(L, H, 4) + matrix_bytes(K, 2, 4);
  long long first_stage = vector_bytes(N) + matrix_bytes(batch, H, 8) + 2 * vector_bytes(L) +
                          5 * matrix_bytes(L, L, 8) + matrix_bytes(batch, (L + 1) * L, 8) +
                          vector_bytes(L);
  long long refinement = 6 * vector_bytes(M) + 2 * matrix_bytes(M, M, 8) + 7 * vector_bytes(H) +
                         4 * vector_bytes(M);
  return workspace + (first_stage > refinement ? first_stage : refinement);
}

// Returns -1 when sysconf gives no usable answer; check_parameters then skips the memory
// comparison.
long long physical_memory_bytes() {
  long long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return -1;
  return pages * page_size;
}

// Returns 1 at the first refusal and 0 when all pass. The range of L has to be settled before
// peak_memory_bytes, which shifts by L.
int check_parameters(const parameter_field fields[3], int n, int N, int L) {
  char text[32];
  if (fields[0].out_of_range || n < 1 || n > max_pool_size) {
    describe(text, sizeof text, fields[0], n);
    run_printf("para.txt: pool size is %s, but it must be from 1 to %d\n", text, max_pool_size);
    return 1;
  }
  if (fields[1].out_of_range || N < 2) {
    describe(text, sizeof text, fields[1], N);
    run_printf("para.txt: pool number is %s, but at least 2 pools are needed\n", text);
    return 1;
  }
  if (fields[2].out_of_range || L < 1 || L > max_loci) {
    describe(text, sizeof text, fields[2], L);
    run_printf("para.txt: loci is %s, but it must be from 1 to %d\n", text, max_loci);
    return 1;
  }
  long long need = peak_memory_bytes(n, N, L), have = physical_memory_bytes();
  if (have > 0 && need > have) {
    // The need is rounded up and the memory rounded down, so the message shows the need as the
    // larger number even when the two differ by one byte.
    const long long MB = 1024 * 1024;
    run_printf("para.txt: %d loci and %d pools need %lld MB of memory, but this machine has "
                "%lld MB\n",
                L, N, (need + MB - 1) / MB, have / MB);
    return 1;
  }
  return 0;
}
