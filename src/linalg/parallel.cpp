// Worker threads for independent items. Workers spin briefly between jobs,
// since the refinement hands out many short jobs back to back, then sleep.
#include "parallel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

static int configured_threads = 0;

// Asking for the core count reads the system's files each time, so it is
// asked once.
static int core_count() {
  static const int cores = [] {
    unsigned c = std::thread::hardware_concurrency();
    return c == 0 ? 1 : static_cast<int>(c);
  }();
  return cores;
}

int worker_threads() { return configured_threads > 0 ? configured_threads : core_count(); }

void set_worker_threads(int count) {
  stop_workers();
  configured_threads = count;
}

namespace {

struct job {
  range_task task;
  void *context;
  long long total, chunk, chunks;
};

struct pool {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<unsigned long long> generation{0};
  std::atomic<long long> next_chunk{0};
  std::atomic<int> checked_out{0};
  std::atomic<bool> stopping{false};
  job current{};
};

pool *workers = nullptr;

void run_chunks(pool &p) {
  const job &j = p.current;
  for (;;) {
    long long c = p.next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (c >= j.chunks) return;
    long long begin = c * j.chunk, end = begin + j.chunk;
    j.task(j.context, begin, end < j.total ? end : j.total);
  }
}

void worker_loop(pool *p) {
  unsigned long long seen = 0;
  for (;;) {
    unsigned long long g = p->generation.load(std::memory_order_acquire);
    for (int spin = 0; g == seen && spin < 20000; spin++) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      g = p->generation.load(std::memory_order_acquire);
    }
    if (g == seen) {
      std::unique_lock<std::mutex> lock(p->mutex);
      p->wake.wait(lock, [&] { return p->generation.load(std::memory_order_acquire) != seen; });
      g = p->generation.load(std::memory_order_acquire);
    }
    seen = g;
    if (p->stopping.load(std::memory_order_acquire)) return;
    run_chunks(*p);
    p->checked_out.fetch_add(1, std::memory_order_acq_rel);
  }
}

pool *start_workers(int threads) {
  pool *p = new pool;
  for (int i = 0; i + 1 < threads; i++) p->threads.emplace_back(worker_loop, p);
  return p;
}

void publish(pool &p) {
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.generation.fetch_add(1, std::memory_order_acq_rel);
  }
  p.wake.notify_all();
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
  p.current = job{task, context, total, chunk, chunks};
  p.next_chunk.store(0, std::memory_order_relaxed);
  p.checked_out.store(0, std::memory_order_relaxed);
  publish(p);
  run_chunks(p);
  // Every worker checks out before the job may change, so none of them can
  // run a chunk of the next job with this one's task.
  int helpers = static_cast<int>(p.threads.size());
  while (p.checked_out.load(std::memory_order_acquire) != helpers) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void stop_workers() {
  if (workers == nullptr) return;
  workers->stopping.store(true, std::memory_order_release);
  publish(*workers);
  for (std::thread &t : workers->threads) t.join();
  delete workers;
  workers = nullptr;
}
