// Work spread over threads, one independent item range per task. Every
// running sum stays inside one task, so results never depend on the count.
#ifndef POOLEDHAP_PARALLEL_H
#define POOLEDHAP_PARALLEL_H

// Number of worker threads the run uses: every core unless set otherwise
// (tests set it to compare thread counts; the product never does).
int worker_threads();
void set_worker_threads(int count);

#endif
