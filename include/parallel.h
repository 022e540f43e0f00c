// Work spread over threads, one independent item range per task. Every
// running sum stays inside one task, so results never depend on the count.
#ifndef POOLEDHAP_PARALLEL_H
#define POOLEDHAP_PARALLEL_H

#include <atomic>
#include <exception>

// Number of worker threads the run uses: every core this process may run
// on unless set otherwise (the batch program's --threads; tests compare
// thread counts). 0 restores the default.
int worker_threads();
void set_worker_threads(int count);
// Test seam: every step cut into pieces 64 times smaller, so that the tests'
// small tables are still spread over the threads. Never set by the programs.
void set_fine_split(int on);
int fine_split_on();
// On the calling thread only: every parallel step runs inline and
// worker_threads() is 1 (a batch of data sets run side by side, one each).
void set_serial_on_this_thread(int serial);

typedef void (*range_task)(void *context, long long begin, long long end);

// Calls task on consecutive sub-ranges of [0, total), each at least
// min_chunk long (but the last), spread over the worker threads; returns
// when every range is done. min_chunk should be some tens of microseconds
// of work: a job gets no more threads than it has such pieces, and runs
// inline when one would do. A job uses fewer threads while the machine is
// busy (see parallel.cpp); a thread that cannot be created is done without.
void parallel_ranges(long long total, long long min_chunk, range_task task, void *context);

// Lambda-friendly form of the same. A range that throws is not thrown
// through the pool: the first exception is kept, the other ranges run to
// their end, and it is thrown again on the calling thread.
template <typename F>
void parallel_for(long long total, long long min_chunk, F &&body) {
  if (total <= min_chunk && !fine_split_on()) {  // one piece: no hand-off to consider
    if (total > 0) body(0LL, total);
    return;
  }
  struct carried {
    F *body;
    std::exception_ptr error;
    std::atomic_flag taken = ATOMIC_FLAG_INIT;
  } c{&body, nullptr};
  parallel_ranges(
      total, min_chunk,
      [](void *context, long long b, long long e) {
        carried &c = *static_cast<carried *>(context);
        try {
          (*c.body)(b, e);
        } catch (...) {
          if (!c.taken.test_and_set()) c.error = std::current_exception();
        }
      },
      &c);
  if (c.error) std::rethrow_exception(c.error);
}

// Joins the worker threads; the next parallel call starts them again.
void stop_workers();

#endif
