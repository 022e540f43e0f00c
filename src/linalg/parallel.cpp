// Worker threads for independent items. The refinement hands out many short
// jobs back to back, so workers spin briefly between jobs before they sleep,
// and a job never waits for a worker that is not needed for it.
#include "parallel.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

static int configured_threads = 0;
static thread_local int serial_here = 0;

// The cores this process may run on (a cpuset or taskset may allow fewer
// than the machine has; spinning workers beyond them would starve the
// others). Asked once: the answer comes from the system's files.
static int core_count() {
  static const int cores = [] {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
      return CPU_COUNT(&allowed);
    unsigned c = std::thread::hardware_concurrency();
    return c == 0 ? 1 : static_cast<int>(c);
  }();
  return cores;
}

// At most 64 threads: the pool keeps one bit per worker.
int worker_threads() {
  if (serial_here) return 1;
  int t = configured_threads > 0 ? configured_threads : core_count();
  return t < 64 ? t : 64;
}

void set_serial_on_this_thread(int serial) { serial_here = serial; }

void set_worker_threads(int count) {
  stop_workers();
  configured_threads = count;
}

namespace {

// The job in hand. Its fields change only while `generation` is odd and no
// worker is inside the job, so a worker that entered under an even
// generation reads them whole. All atomics use sequential consistency.
struct pool {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<unsigned long long> generation{0};
  std::atomic<int> inside{0};
  std::atomic<long long> next_chunk{0};
  std::atomic<long long> done_chunks{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> wanted{0};  // workers the job can use: chunks - 1
  std::atomic<unsigned long long> sleeping{0};  // bit i: worker i is asleep
  range_task task = nullptr;
  void *context = nullptr;
  long long total = 0, chunk = 0, chunks = 0;
};

pool *workers = nullptr;

void run_chunks(pool &p) {
  for (;;) {
    long long c = p.next_chunk.fetch_add(1);
    if (c >= p.chunks) return;
    long long begin = c * p.chunk, end = begin + p.chunk;
    p.task(p.context, begin, end < p.total ? end : p.total);
    p.done_chunks.fetch_add(1);
  }
}

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A worker spins while it keeps taking part in jobs; once it has had no part
// for about half a millisecond (longer than the sequential stretches between
// the jobs of one iteration) it sleeps, and only a job that wants it wakes it.
unsigned long long await_job(pool *p, unsigned long long &seen, int index,
                             std::chrono::steady_clock::time_point &until) {
  auto wanted_here = [&](unsigned long long g) {
    return g != seen && g % 2 == 0 && (p->stopping.load() || index < p->wanted.load());
  };
  for (int spin = 0;; spin++) {
    unsigned long long g = p->generation.load();
    if (wanted_here(g)) return g;
    if (g != seen && g % 2 == 0) seen = g;  // a small job, left to others
    pause_briefly();
    if (spin % 64 == 63 && std::chrono::steady_clock::now() > until) break;
  }
  std::unique_lock<std::mutex> lock(p->mutex);
  unsigned long long bit = 1ULL << index;
  p->sleeping.fetch_or(bit);
  p->wake.wait(lock, [&] { return wanted_here(p->generation.load()); });
  p->sleeping.fetch_and(~bit);
  return p->generation.load();
}

void worker_loop(pool *p, int index) {
  unsigned long long seen = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
  for (;;) {
    unsigned long long g = await_job(p, seen, index, until);
    if (g % 2 != 0) continue;
    p->inside.fetch_add(1);
    if (p->generation.load() == g) {
      seen = g;
      if (p->stopping.load()) {
        p->inside.fetch_sub(1);
        return;
      }
      run_chunks(*p);
      until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
    }
    p->inside.fetch_sub(1);
  }
}

pool *start_workers(int threads) {
  pool *p = new pool;
  for (int i = 0; i + 1 < threads; i++) p->threads.emplace_back(worker_loop, p, i);
  return p;
}

// Makes the generation odd, waits until no worker is inside the old job,
// lets `change` rewrite the job, then publishes it under the next even one.
template <typename Change>
void publish(pool &p, Change change) {
  p.generation.fetch_add(1);
  while (p.inside.load() != 0) pause_briefly();
  change();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.generation.fetch_add(1);
  }
  int wanted = p.wanted.load();
  unsigned long long wanted_bits = wanted >= 64 ? ~0ULL : (1ULL << wanted) - 1;
  if (p.stopping.load() || (p.sleeping.load() & wanted_bits) != 0) p.wake.notify_all();
}

}  // namespace

void parallel_ranges(long long total, long long min_chunk, range_task task, void *context) {
  if (total <= 0) return;
  int threads = worker_threads();
  if (min_chunk < 1) min_chunk = 1;
  long long chunk = (total + 4LL * threads - 1) / (4LL * threads);
  if (chunk < min_chunk) chunk = min_chunk;
  long long chunks = (total + chunk - 1) / chunk;
  if (threads == 1 || chunks == 1) {
    task(context, 0, total);
    return;
  }
  if (workers == nullptr) workers = start_workers(threads);
  pool &p = *workers;
  publish(p, [&] {
    p.task = task;
    p.context = context;
    p.total = total;
    p.chunk = chunk;
    p.chunks = chunks;
    p.next_chunk.store(0);
    p.done_chunks.store(0);
    p.wanted.store(static_cast<int>(chunks - 1));
  });
  run_chunks(p);
  while (p.done_chunks.load() != chunks) pause_briefly();
}

void stop_workers() {
  if (workers == nullptr) return;
  publish(*workers, [] { workers->stopping.store(true); workers->chunks = 0; });
  for (std::thread &t : workers->threads) t.join();
  delete workers;
  workers = nullptr;
}
