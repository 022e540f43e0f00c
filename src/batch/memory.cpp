// The memory arithmetic of the shared pipeline: the address space left
// under a limit, what each thread takes of it, and from these the thread
// count and the memory the running jobs may hold together.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "batch_pipeline_state.h"
#include "io.h"

namespace {

// Address space the process has not used yet under its limit (ulimit -v);
// -1 when there is no limit.
long long address_space_room() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  long long used = 0;
  if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
    long long pages = 0;
    if (std::fscanf(statm, "%lld", &pages) == 1) used = pages * sysconf(_SC_PAGESIZE);
    std::fclose(statm);
  }
  long long room = static_cast<long long>(limit.rlim_cur) - used;
  return room > 0 ? room : 0;
}

// Address space a thread takes for itself: its stack and what the system
// and the allocator keep beside it.
long long thread_bytes() {
  rlimit stack;
  long long bytes = 8LL << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    bytes = static_cast<long long>(stack.rlim_cur);
  return bytes + (1LL << 20);
}

}  // namespace

// Under an address-space limit every thread's stack counts against it, and
// the allocator would reserve 64 MB more for each thread's own arena: the
// threads share one arena then, and the run has no more threads than leave
// room for its largest job, so that a job that runs at one thread runs at
// any count.
int threads_within_limit(long long largest, int threads) {
  long long room = address_space_room();
  if (room < 0) return threads;
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 1);
#endif
  // workers and pool threads: 2t - 1 of them beside the calling thread
  long long fit = (room - largest) / (2 * thread_bytes());
  long long most = fit < 0 ? 1 : 1 + fit;
  return static_cast<int>(std::min<long long>(threads, std::max<long long>(most, 1)));
}

long long memory_for_jobs(int threads) {
  long long available = available_memory_bytes(), room = address_space_room();
  long long memory = available > 0 ? available : LLONG_MAX / 4;
  if (room >= 0) {
    room -= 2LL * (threads - 1) * thread_bytes();
    if (room < 0) room = 0;
    if (room < memory) memory = room;
  }
  return memory;
}
