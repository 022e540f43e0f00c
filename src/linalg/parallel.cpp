// Worker threads for independent items. The refinement hands out many short
// jobs back to back, so a waiting thread spins for a short, bounded time
// before it blocks; a job is cut into pieces long enough to pay for a
// hand-off, and never waits for a worker that it does not need.
#include "parallel.h"

#if defined(__linux__)
#include <sched.h>
#endif
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

static int configured_threads = 0;
static int fine_split = 0;
static thread_local int serial_here = 0;

// The cores this process may run on (a cpuset or taskset may allow fewer
// than the machine has; workers beyond them would only wait for each
// other). Asked once.
static int core_count() {
  static const int cores = [] {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
      return CPU_COUNT(&allowed);
#endif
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

void set_fine_split(int on) { fine_split = on; }
int fine_split_on() { return fine_split; }

void set_worker_threads(int count) {
  stop_workers();
  configured_threads = count;
}

namespace {

// How long a thread spins for a change before it blocks: longer than the
// sequential stretch between two jobs of one iteration, short enough that a
// waiting thread gives its core back soon to whoever else needs it.
const std::chrono::microseconds spin_limit(200);
const std::chrono::microseconds worker_spin_limit(400);

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Spins until ready() holds or the limit has passed; true when it holds.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::microseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (int spin = 0;; spin++) {
    if (ready()) return true;
    pause_briefly();
    if (spin % 64 == 63 && std::chrono::steady_clock::now() > until) return ready();
  }
}

// The job in hand. Its fields change only while `generation` is odd and no
// worker is inside the job, so a worker that entered under an even
// generation reads them whole. All atomics use sequential consistency; a
// thread that blocks first raises its flag, then checks once more under the
// mutex, and whoever changes what it waits for checks the flag afterwards,
// so no wake-up is lost.
struct pool {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable wake;       // sleeping workers
  std::condition_variable main_wake;  // the thread that published the job
  std::atomic<unsigned long long> generation{0};
  std::atomic<int> inside{0};
  std::atomic<long long> next_chunk{0};
  std::atomic<long long> done_chunks{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> main_waiting{false};
  std::atomic<int> wanted{0};                   // workers the job can use
  std::atomic<long long> work_ns{0};            // processor time the job took
  std::atomic<unsigned long long> sleeping{0};  // bit i: worker i is asleep
  range_task task = nullptr;
  void *context = nullptr;
  long long total = 0, chunk = 0, chunks = 0;
};

pool *workers = nullptr;

// Processor time of the calling thread, in nanoseconds (0 where unknown).
long long thread_cpu_ns() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
  timespec t;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0)
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
#endif
  return 0;
}

// How many threads (the caller included) a job may use. On a machine whose
// cores are busy with other work, a worker that is not running holds up the
// piece it took and the caller with it: the processor time a job takes,
// against its wall time and the threads it used, tells how much of the
// threads' time was work. Below 60 % the allowance shrinks to what paid;
// above 80 % it grows by one. At one thread a short trial every 256 jobs
// finds out whether cores have come free.
struct allowance {
  int threads = 0;  // 0: not yet set
  double efficiency = 0.7;
  int jobs = 0, inline_jobs = 0;
};
allowance share;

void reset_share(int threads) {
  share.threads = threads;
  share.efficiency = 0.7;
  share.jobs = share.inline_jobs = 0;
}

void record_job(int used, long long work_ns, long long wall_ns, int threads) {
  if (wall_ns <= 0 || work_ns <= 0) return;
  double e = static_cast<double>(work_ns) / (static_cast<double>(wall_ns) * used);
  share.efficiency = 0.9 * share.efficiency + 0.1 * e;
  if (++share.jobs < 8) return;
  share.jobs = 0;
  if (share.efficiency > 0.8) {
    if (share.threads < threads) share.threads++;
  } else if (share.efficiency < 0.6) {
    int paid = static_cast<int>(share.threads * share.efficiency / 0.7);
    share.threads = paid < 1 ? 1 : (paid < share.threads ? paid : share.threads - 1);
    share.efficiency = 0.7;
  }
}

void wake_main(pool &p) {
  if (p.main_waiting.load()) {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.main_wake.notify_all();
  }
}

// The publishing thread's wait: bounded spin, then block until a worker
// reports the change.
template <typename Ready>
void main_wait(pool &p, Ready ready) {
  if (spin_until(ready, spin_limit)) return;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.main_waiting.store(true);
  p.main_wake.wait(lock, ready);
  p.main_waiting.store(false);
}

void run_chunks(pool &p) {
  long long start = thread_cpu_ns();
  for (;;) {
    long long c = p.next_chunk.fetch_add(1);
    if (c >= p.chunks) break;
    long long begin = c * p.chunk, end = begin + p.chunk;
    p.task(p.context, begin, end < p.total ? end : p.total);
    if (c + 1 == p.chunks || p.next_chunk.load() >= p.chunks) {
      // This thread's share is counted before the job can be seen done.
      p.work_ns.fetch_add(thread_cpu_ns() - start);
      start = -1;
    }
    if (p.done_chunks.fetch_add(1) + 1 == p.chunks) wake_main(p);
    if (start < 0) return;
  }
  if (start >= 0) p.work_ns.fetch_add(thread_cpu_ns() - start);
}

bool wanted_here(pool &p, unsigned long long g, unsigned long long seen, int index) {
  return g != seen && g % 2 == 0 && (p.stopping.load() || index < p.wanted.load());
}

// A worker spins while jobs keep coming for it; after a bounded spin
// without one it sleeps, and only a job that wants it wakes it.
unsigned long long await_job(pool *p, unsigned long long &seen, int index) {
  unsigned long long g = 0;
  auto job_for_me = [&] {
    g = p->generation.load();
    if (wanted_here(*p, g, seen, index)) return true;
    if (g != seen && g % 2 == 0) seen = g;  // a small job, left to others
    return false;
  };
  if (spin_until(job_for_me, worker_spin_limit)) return g;
  std::unique_lock<std::mutex> lock(p->mutex);
  unsigned long long bit = 1ULL << index;
  p->sleeping.fetch_or(bit);
  p->wake.wait(lock, [&] { return wanted_here(*p, p->generation.load(), seen, index); });
  p->sleeping.fetch_and(~bit);
  return p->generation.load();
}

void worker_loop(pool *p, int index) {
  unsigned long long seen = 0;
  for (;;) {
    unsigned long long g = await_job(p, seen, index);
    if (g % 2 != 0) continue;
    p->inside.fetch_add(1);
    if (p->generation.load() == g) {
      seen = g;
      if (p->stopping.load()) {
        if (p->inside.fetch_sub(1) == 1) wake_main(*p);
        return;
      }
      run_chunks(*p);
    }
    if (p->inside.fetch_sub(1) == 1) wake_main(*p);
  }
}

// As many workers as the system gives: a thread that cannot be created
// (a process or memory limit) leaves the work to the others, the calling
// thread at the least, with the same results.
pool *start_workers(int threads) {
  pool *p = new (std::nothrow) pool;
  if (p == nullptr) return nullptr;
  for (int i = 0; i + 1 < threads; i++) {
    try {
      p->threads.emplace_back(worker_loop, p, i);
    } catch (const std::system_error &) {
      break;
    } catch (const std::bad_alloc &) {  // the thread's own bookkeeping
      break;
    }
  }
  return p;
}

// Makes the generation odd, waits until no worker is inside the old job,
// lets `change` rewrite the job, then publishes it under the next even one.
template <typename Change>
void publish(pool &p, Change change) {
  p.generation.fetch_add(1);
  main_wait(p, [&] { return p.inside.load() == 0; });
  change();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.generation.fetch_add(1);
  }
  int wanted = p.wanted.load();
  unsigned long long wanted_bits = wanted >= 64 ? ~0ULL : (1ULL << wanted) - 1;
  if (p.stopping.load() || (p.sleeping.load() & wanted_bits) != 0) {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.wake.notify_all();
  }
}

}  // namespace

// Pieces of at least min_chunk items, about four per thread so that a late
// or preempted worker holds up little; a worker for every piece but the one
// the caller takes, and no more than the pool has.
void parallel_ranges(long long total, long long min_chunk, range_task task, void *context) {
  if (total <= 0) return;
  int threads = worker_threads();
  if (fine_split) min_chunk = min_chunk / 64;
  if (min_chunk < 1) min_chunk = 1;
  long long chunk = (total + 4LL * threads - 1) / (4LL * threads);
  if (chunk < min_chunk) chunk = min_chunk;
  long long chunks = (total + chunk - 1) / chunk;
  if (threads == 1 || chunks == 1) {
    task(context, 0, total);
    return;
  }
  if (workers == nullptr) {
    workers = start_workers(threads);
    if (workers == nullptr) {  // not even the pool's own storage: inline
      task(context, 0, total);
      return;
    }
    reset_share(static_cast<int>(workers->threads.size()) + 1);
  }
  pool &p = *workers;
  long long helpers = share.threads - 1;
  if (helpers == 0 && ++share.inline_jobs % 256 == 0) helpers = 1;  // a trial
  if (helpers > static_cast<long long>(p.threads.size()))
    helpers = static_cast<long long>(p.threads.size());
  if (helpers > chunks - 1) helpers = chunks - 1;
  if (helpers <= 0) {
    task(context, 0, total);
    return;
  }
  auto started = std::chrono::steady_clock::now();
  publish(p, [&] {
    p.task = task;
    p.context = context;
    p.total = total;
    p.chunk = chunk;
    p.chunks = chunks;
    p.next_chunk.store(0);
    p.done_chunks.store(0);
    p.work_ns.store(0);
    p.wanted.store(static_cast<int>(helpers));
  });
  run_chunks(p);
  main_wait(p, [&] { return p.done_chunks.load() == chunks; });
  long long wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
  if (helpers == 1 && share.threads == 1) share.threads = 2;  // the trial decides
  record_job(static_cast<int>(helpers) + 1, p.work_ns.load(), wall,
             static_cast<int>(p.threads.size()) + 1);
}

void stop_workers() {
  if (workers == nullptr) return;
  publish(*workers, [] { workers->stopping.store(true); workers->chunks = 0; });
  for (std::thread &t : workers->threads) t.join();
  delete workers;
  workers = nullptr;
}
