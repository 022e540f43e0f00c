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

// At most this many threads (the caller included) for each job from now
// on, read at every job: the batch program lowers it while other folders
// run beside the one that uses the pool. 0: no limit.
void limit_job_threads(int threads);

// The kinds of parallel step; each keeps its own allowance of threads.
enum step_kind {
  step_other,
  step_exponents,   // the tilted exponents
  step_exp,         // the calls of exp of the normalisation
  step_divide,      // its division, with the squares of the change
  step_gradient,    // the dual gradient
  step_first_stage, // the first stage's tiles and passes
  step_kinds
};

// A task is called with the index of the thread that runs it: 0 for the
// thread that started the step, 1 to worker_threads() - 1 for the workers.
typedef void (*range_task)(void *context, int worker, long long begin, long long end);

// The allowance of one kind of step: the threads (the caller included) it
// may use, the smoothed share of their time that was work, and the
// measured jobs since the last decision.
struct thread_allowance {
  int threads;
  double efficiency;
  int measured;
};
// The allowance after one measured job whose pieces took work_ns of
// processor time while the threads it used were held busy_ns in all (wall
// time times threads, with the time workers spun waiting for it). A job
// below 50 % work (a speed-up under half the threads' time) shrinks the
// allowance at once to what paid (at least one less, at least 1); else
// every fourth measured job decides on the smoothed share: above 80 % it
// grows by one (up to most), below 60 % it shrinks to what paid. A pure
// function, so that the rule can be tested on its own.
thread_allowance next_allowance(thread_allowance a, long long work_ns, long long busy_ns,
                                int most);

// Calls task on consecutive sub-ranges of [0, total), each at least
// min_chunk long (but the last), spread over the worker threads; returns
// when every range is done. min_chunk should be some tens of microseconds
// of work: a job gets no more threads than it has such pieces, and runs
// inline when one would do. A job uses fewer threads while the machine is
// busy (see parallel.cpp); a thread that cannot be created is done without.
//
// Preconditions, checked (a broken one stops the process with a message on
// the error stream): one thread at a time starts parallel steps on the
// pool (a batch of data sets run side by side runs each inline, see
// set_serial_on_this_thread), and a task never starts one itself.
void parallel_ranges(long long total, long long min_chunk, range_task task, void *context,
                     step_kind kind);
// The same, cut into one piece for each thread the job gets (each at least
// min_chunk long, but the last): for work whose pieces each pay a cost of
// their own besides their items.
void parallel_ranges_per_thread(long long total, long long min_chunk, range_task task,
                                void *context, step_kind kind);
void parallel_ranges(long long total, long long min_chunk, range_task task, void *context);

// Lambda-friendly forms of the same, body(begin, end) or, for
// parallel_for_workers, body(worker, begin, end). A range that throws is
// not thrown through the pool: the first exception is kept, the other
// ranges run to their end, and it is thrown again on the calling thread.
template <typename F>
void parallel_for_workers(step_kind kind, long long total, long long min_chunk, F &&body,
                          bool per_thread = false) {
  if (total <= min_chunk && !fine_split_on()) {  // one piece: no hand-off to consider
    if (total > 0) body(0, 0LL, total);
    return;
  }
  struct carried {
    F *body;
    std::exception_ptr error;
    std::atomic_flag taken = ATOMIC_FLAG_INIT;
  } c{&body, nullptr};
  range_task task = [](void *context, int worker, long long b, long long e) {
    carried &c = *static_cast<carried *>(context);
    try {
      (*c.body)(worker, b, e);
    } catch (...) {
      if (!c.taken.test_and_set()) c.error = std::current_exception();
    }
  };
  if (per_thread)
    parallel_ranges_per_thread(total, min_chunk, task, &c, kind);
  else
    parallel_ranges(total, min_chunk, task, &c, kind);
  if (c.error) std::rethrow_exception(c.error);
}

template <typename F>
void parallel_for(step_kind kind, long long total, long long min_chunk, F &&body) {
  parallel_for_workers(kind, total, min_chunk,
                       [&body](int, long long b, long long e) { body(b, e); });
}

// body(begin, end) on one piece for each thread the job gets.
template <typename F>
void parallel_pieces(step_kind kind, long long total, long long min_chunk, F &&body) {
  parallel_for_workers(
      kind, total, min_chunk, [&body](int, long long b, long long e) { body(b, e); }, true);
}

template <typename F>
void parallel_for(long long total, long long min_chunk, F &&body) {
  parallel_for(step_other, total, min_chunk, static_cast<F &&>(body));
}

// Joins the worker threads; the next parallel call starts them again.
void stop_workers();

#endif
