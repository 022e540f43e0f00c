// Worker threads for independent items. The refinement hands out many short
// jobs back to back, so a waiting thread spins for a short, bounded time
// before it blocks; a job is cut into pieces long enough to pay for a
// hand-off, and never waits for a worker that it does not need.
#include "parallel.h"

#if defined(__linux__)
#include <sched.h>
#endif
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

static int configured_threads = 0;
static std::atomic<int> job_thread_limit{0};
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

void limit_job_threads(int threads) { job_thread_limit.store(threads, std::memory_order_relaxed); }

void set_worker_threads(int count) {
  stop_workers();
  configured_threads = count;
}

namespace {

// How long a thread spins for a change before it blocks: longer than most
// sequential stretches between two jobs of one iteration, short enough that
// a waiting thread gives its core back soon to whoever else needs it.
const std::chrono::microseconds spin_limit(200);
const std::chrono::microseconds worker_spin_limit(100);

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
  std::atomic<unsigned char> claimed[4 * 64];  // per piece: taken (at most 4 a thread)
  std::atomic<long long> done_chunks{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> main_waiting{false};
  std::atomic<int> wanted{0};                   // workers the job can use
  std::atomic<long long> work_ns{0};            // processor time the job took
  std::atomic<long long> spin_ns{0};            // time workers spun before it
  std::atomic<bool> measured{false};            // the job's times are taken
  std::atomic<int> callers{0};                  // threads inside parallel_ranges
  std::atomic<unsigned long long> sleeping{0};  // bit i: worker i is asleep
  range_task task = nullptr;
  std::vector<long long> spun;  // per worker: spin time since its last job
  void *context = nullptr;
  long long total = 0, chunk = 0, chunks = 0;
  int parts = 1;  // threads the job wants, the caller included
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

// How many threads (the caller included) a job may use, one allowance for
// each kind of step: a step that scales poorly must not take threads from
// one that scales well. The rule is stated above split_ranges.
const unsigned first_trial_gap = 16, last_trial_gap = 256;
const unsigned measure_every = 4, sample_every = 64, inline_sample_every = 8;
struct kind_share {
  thread_allowance allowance{0, 0.7, 0};  // threads 0: not yet set
  unsigned jobs = 0, inline_jobs = 0, trial_gap = first_trial_gap;
  // The job's one-thread time an item: the processor time an item of its
  // first measured job until the kind has run alone once (0: not yet known).
  double alone_ns_per_item = 0;
  bool timed_alone = false;
};
kind_share shares[step_kinds];

void reset_shares(int threads) {
  for (kind_share &k : shares) {
    k.allowance = thread_allowance{threads, 0.7, 0};
    k.jobs = k.inline_jobs = 0;
    k.trial_gap = first_trial_gap;
    k.alone_ns_per_item = 0;
    k.timed_alone = false;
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

// Set on a thread while it runs pieces of a job: a parallel step started
// from inside one would wait for the workers it occupies.
thread_local int inside_job = 0;

// Thread `worker` takes its own block of pieces first, in order, so that
// from step to step each thread keeps to the same items and their data
// stays in its cache; then, from the end, whatever pieces are left.
void run_chunks(pool &p, int worker) {
  bool measured = p.measured.load();
  long long start = measured ? thread_cpu_ns() : 0;
  inside_job = 1;
  long long per = (p.chunks + p.parts - 1) / p.parts, own = worker * per;
  auto run = [&](long long c) {
    if (p.claimed[c].exchange(1) != 0) return;
    long long begin = c * p.chunk, end = begin + p.chunk;
    p.task(p.context, worker, begin, end < p.total ? end : p.total);
    if (measured) {  // counted before the job can be seen done
      long long now = thread_cpu_ns();
      p.work_ns.fetch_add(now - start);
      start = now;
    }
    if (p.done_chunks.fetch_add(1) + 1 == p.chunks) wake_main(p);
  };
  for (long long c = own; c < own + per && c < p.chunks; c++) run(c);
  for (long long c = p.chunks - 1; c >= 0; c--) run(c);
  inside_job = 0;
}

bool wanted_here(pool &p, unsigned long long g, unsigned long long seen, int index) {
  return g != seen && g % 2 == 0 && (p.stopping.load() || index < p.wanted.load());
}

// A worker spins a short while (longer than most stretches between the
// steps of an iteration) for the next job that wants it, then sleeps until
// one wakes it; a job that leaves it out sends it to sleep at once, as the
// steps then are too small for it. Waking takes some microseconds (4 in
// the median on a virtual machine, tens at worst), against the hundreds a
// spin through the serial stretch of an iteration would hold its core.
unsigned long long await_job(pool *p, unsigned long long &seen, int index) {
  unsigned long long g = 0;
  bool left_out = false;
  auto job_for_me = [&] {
    g = p->generation.load();
    if (wanted_here(*p, g, seen, index)) return true;
    if (g != seen && g % 2 == 0) {  // a job left to others
      seen = g;
      left_out = true;
      return true;
    }
    return false;
  };
  auto spin_start = std::chrono::steady_clock::now();
  bool found = spin_until(job_for_me, worker_spin_limit) && !left_out;
  // Only a spin that a job ends is that job's cost; one that ends in sleep
  // is bounded and belongs to no job.
  p->spun[index] = found ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - spin_start)
                               .count()
                         : 0;
  if (found) return g;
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
      if (p->measured.load()) p->spin_ns.fetch_add(p->spun[index]);
      p->spun[index] = 0;
      run_chunks(*p, index + 1);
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
  try {
    p->spun.assign(threads, 0);
  } catch (const std::bad_alloc &) {
    delete p;
    return nullptr;
  }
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


// A broken precondition of the pool is a fault of the program: it is told
// on the error stream and the process stops, rather than deadlock.
[[noreturn]] void pool_misuse(const char *what) {
  std::fprintf(stderr, "pooledhap: %s\n", what);
  std::abort();
}

// A job on the calling thread alone; timed, it updates the kind's one-thread
// time an item.
void run_inline(kind_share &share, range_task task, void *context, long long total,
                bool timed) {
  auto start = std::chrono::steady_clock::now();
  task(context, 0, 0, total);
  if (!timed) return;
  double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()) /
              static_cast<double>(total);
  double &t = share.alone_ns_per_item;
  t = share.timed_alone ? 0.5 * t + 0.5 * ns : ns;
  share.timed_alone = true;
}

}  // namespace

thread_allowance next_allowance(thread_allowance a, long long work_ns, long long busy_ns,
                                int most) {
  if (busy_ns <= 0 || work_ns <= 0) return a;
  double e = static_cast<double>(work_ns) / static_cast<double>(busy_ns);
  if (e < 0.5) {  // a speed-up below half the threads' time: cut at once
    int paid = static_cast<int>(a.threads * e / 0.7);
    a.threads = paid < 1 ? 1 : (paid < a.threads ? paid : a.threads - 1);
    a.efficiency = 0.7;
    a.measured = 0;
    return a;
  }
  a.efficiency = 0.9 * a.efficiency + 0.1 * e;
  if (++a.measured < 4) return a;
  a.measured = 0;
  if (a.efficiency > 0.8) {
    if (a.threads < most) a.threads++;
  } else if (a.efficiency < 0.6) {
    int paid = static_cast<int>(a.threads * a.efficiency / 0.7);
    a.threads = paid < 1 ? 1 : (paid < a.threads ? paid : a.threads - 1);
    a.efficiency = 0.7;
  }
  return a;
}

// Pieces of at least min_chunk items, about four per thread so that a late
// or preempted worker holds up little; a worker for every piece but the one
// the caller takes, and no more than the pool has or the kind's allowance
// gives.
//
// The allowance of a kind starts at every thread of the pool, and its first
// job runs on them: a kind that runs once (the first stage from six loci on)
// must not be kept to one thread to be timed. Every fourth job on the threads
// (the first included) is measured: the processor time its pieces took
// against the wall time of the threads it used plus the time its workers
// spun waiting for it. Processor time also stretches on a loaded machine
// (shared caches and cores), so the work counted is the lower of it and the
// job's one-thread time: the kind's 64th job and every 64th after it run on
// the calling thread alone and are timed; until one has, the processor time
// an item of the first measured job stands for it. The job that starts the
// threads waits for them, so only its processor time is kept. next_allowance
// (parallel.h) decides: below 50 % work a cut at once, above 80 % one more
// thread, below 60 % a cut to what paid. A kind cut to one thread is timed
// on every eighth job it runs inline and tries two threads again after 16
// jobs: soon after a cut (a busy moment passes), after twice as many each
// time a trial fails, up to 256 (the machine stays busy).
static void split_ranges(long long total, long long min_chunk, range_task task, void *context,
                         step_kind kind, bool per_thread) {
  if (total <= 0) return;
  if (inside_job) pool_misuse("a parallel step was started inside a parallel step");
  int threads = worker_threads();
  if (fine_split) min_chunk = min_chunk / 64;
  if (min_chunk < 1) min_chunk = 1;
  long long chunk = (total + 4LL * threads - 1) / (4LL * threads);
  if (chunk < min_chunk) chunk = min_chunk;
  long long chunks = (total + chunk - 1) / chunk;
  if (threads == 1 || chunks == 1) {
    task(context, 0, 0, total);
    return;
  }
  bool starting = workers == nullptr;  // the first job waits for the threads to start
  if (starting) {
    workers = start_workers(threads);
    if (workers == nullptr) {  // not even the pool's own storage: inline
      task(context, 0, 0, total);
      return;
    }
    reset_shares(static_cast<int>(workers->threads.size()) + 1);
  }
  pool &p = *workers;
  kind_share &share = shares[kind];
  long long helpers = share.allowance.threads - 1;
  if (helpers == 0 && ++share.inline_jobs >= share.trial_gap) {  // a trial
    share.inline_jobs = 0;
    helpers = 1;
  }
  if (helpers > static_cast<long long>(p.threads.size()))
    helpers = static_cast<long long>(p.threads.size());
  if (helpers > chunks - 1) helpers = chunks - 1;
  int limit = job_thread_limit.load(std::memory_order_relaxed);
  if (limit > 0 && helpers > limit - 1) helpers = limit - 1;
  if (helpers <= 0) {
    run_inline(share, task, context, total, share.inline_jobs % inline_sample_every == 1);
    return;
  }
  if (p.callers.fetch_add(1) != 0)
    pool_misuse("two threads started parallel steps on one pool at once");
  if (share.allowance.threads > 1 && share.jobs % sample_every == sample_every - 1) {
    share.jobs++;
    inside_job = 1;
    run_inline(share, task, context, total, true);
    inside_job = 0;
    p.callers.fetch_sub(1);
    return;
  }
  if (per_thread) {
    chunk = (total + helpers) / (helpers + 1);
    chunks = (total + chunk - 1) / chunk;
  }
  bool trial = helpers == 1 && share.allowance.threads == 1;
  bool measured = trial || share.jobs++ % measure_every == 0;
  auto started = std::chrono::steady_clock::now();
  publish(p, [&] {
    p.task = task;
    p.context = context;
    p.total = total;
    p.chunk = chunk;
    p.chunks = chunks;
    for (long long c = 0; c < chunks; c++) p.claimed[c].store(0);
    p.parts = static_cast<int>(helpers) + 1;
    p.done_chunks.store(0);
    p.work_ns.store(0);
    p.spin_ns.store(0);
    p.measured.store(measured);
    p.wanted.store(static_cast<int>(helpers));
  });
  run_chunks(p, 0);
  main_wait(p, [&] { return p.done_chunks.load() == chunks; });
  p.callers.fetch_sub(1);
  if (!measured) return;
  long long work = p.work_ns.load();
  if (share.alone_ns_per_item == 0)
    share.alone_ns_per_item = static_cast<double>(work) / static_cast<double>(total);
  if (starting) return;
  long long wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
  if (trial) share.allowance.threads = 2;  // the trial decides
  int used = static_cast<int>(helpers) + 1;
  long long busy = wall * used + p.spin_ns.load();
  // the one-thread time of the job, where it is below its processor time
  long long alone = static_cast<long long>(share.alone_ns_per_item * static_cast<double>(total));
  if (alone > 0 && alone < work) work = alone;
  share.allowance =
      next_allowance(share.allowance, work, busy, static_cast<int>(p.threads.size()) + 1);
  if (share.allowance.threads > 1)
    share.trial_gap = first_trial_gap;
  else if (trial && share.trial_gap < last_trial_gap)
    share.trial_gap *= 2;
}

void parallel_ranges(long long total, long long min_chunk, range_task task, void *context,
                     step_kind kind) {
  split_ranges(total, min_chunk, task, context, kind, false);
}

void parallel_ranges_per_thread(long long total, long long min_chunk, range_task task,
                                void *context, step_kind kind) {
  split_ranges(total, min_chunk, task, context, kind, true);
}

void parallel_ranges(long long total, long long min_chunk, range_task task, void *context) {
  parallel_ranges(total, min_chunk, task, context, step_other);
}

void stop_workers() {
  if (workers == nullptr) return;
  publish(*workers, [] { workers->stopping.store(true); workers->chunks = 0; });
  for (std::thread &t : workers->threads) t.join();
  delete workers;
  workers = nullptr;
}
