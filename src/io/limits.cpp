// Parameters the run cannot compute are refused before anything is allocated.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "io_parameters.h"
#include "io_workspace.h"
#include "model.h"
#include "normal.h"
#include "parallel.h"

// 2n is formed in 32-bit integer arithmetic, so n stays below 2^30.
static const int max_pool_size = 1073741823;

// The number as written; one too long for the field shows its start, marked
// as cut, and how many digits it had.
static void describe(char *out, std::size_t size, const parameter_field &field, int value) {
  if (!field.read || !field.out_of_range) {
    std::snprintf(out, size, "%d", value);
    return;
  }
  long long shown = static_cast<long long>(std::strlen(field.text));
  if (field.length <= shown) {
    std::snprintf(out, size, "%s", field.text);
    return;
  }
  long long digits = field.length - (field.text[0] == '+' || field.text[0] == '-');
  std::snprintf(out, size, "%s... (%lld digits)", field.text, digits);
}

static long long first_stage_bytes(int N, int L, int threads) {
  array_shape shapes[first_stage_arrays];
  first_stage_shapes(shapes, L, N, threads);
  return arrays_cost(shapes, first_stage_arrays);
}

static long long refinement_bytes(int L) {
  array_shape shapes[refinement_arrays];
  refinement_shapes(shapes, L);
  return arrays_cost(shapes, refinement_arrays);
}

// The program itself (code, libraries, stacks, file buffers, the longest
// data value) comes to about 3.5 MB at any thread count; this leaves room.
static const long long program_bytes = 8LL * 1024 * 1024;

long long peak_memory_bytes(int N, int L, int threads) {
  array_shape shapes[workspace_arrays];
  workspace_shapes(shapes, N, L);
  long long workspace = arrays_cost(shapes, workspace_arrays);
  long long first = first_stage_bytes(N, L, threads), refinement = refinement_bytes(L);
  return program_bytes + workspace + (first > refinement ? first : refinement);
}

// MemAvailable counts the free memory and what the system would give back
// from its caches; it is the figure a new allocation can count on.
static long long meminfo_available_bytes() {
#if defined(__linux__)
  std::FILE *meminfo = std::fopen("/proc/meminfo", "r");
  if (meminfo == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, meminfo) != nullptr)
    if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
  std::fclose(meminfo);
  return kib >= 0 ? kib * 1024 : -1;
#else
  return -1;
#endif
}

static long long physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  long long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return -1;
  return pages * page_size;
#else
  return -1;
#endif
}

long long available_memory_bytes() {
  long long available = meminfo_available_bytes();
  return available >= 0 ? available : physical_memory_bytes();
}

std::string parameter_range_refusal(const parameter_field fields[3], int n, int N, int L) {
  char text[64];
  if (fields[0].out_of_range || n < 1 || n > max_pool_size) {
    describe(text, sizeof text, fields[0], n);
    return format_text("para.txt: pool size is %s, but it must be from 1 to %d\n", text,
                       max_pool_size);
  }
  if (fields[1].out_of_range) {
    describe(text, sizeof text, fields[1], N);
    return format_text("para.txt: pool number is %s, but it must be from 2 to 2147483647\n", text);
  }
  if (N < 2) return format_text("para.txt: pool number is %d, but at least 2 pools are needed\n", N);
  if (fields[2].out_of_range || L < 1 || L > max_loci) {
    describe(text, sizeof text, fields[2], L);
    return format_text("para.txt: loci is %s, but it must be from 1 to %d\n", text, max_loci);
  }
  return "";
}

std::string parameter_refusal(const parameter_field fields[3], int n, int N, int L) {
  std::string refusal = parameter_range_refusal(fields, n, N, L);
  if (!refusal.empty()) return refusal;
  long long need = peak_memory_bytes(N, L, worker_threads()), have = available_memory_bytes();
  if (have > 0 && need > have) {
    const long long MB = 1024 * 1024;
    return format_text("para.txt: %d %s and %d pools need %lld MB of memory, but only %lld MB is "
                       "available\n",
                       L, L == 1 ? "locus" : "loci", N, (need + MB - 1) / MB, have / MB);
  }
  return "";
}

void check_parameters(const parameter_field fields[3], int n, int N, int L) {
  std::string refusal = parameter_refusal(fields, n, N, L);
  if (!refusal.empty()) throw run_error(refusal);
}
