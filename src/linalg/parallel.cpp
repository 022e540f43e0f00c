// Worker threads for independent items.
#include "parallel.h"

#include <thread>

static int configured_threads = 0;

int worker_threads() {
  if (configured_threads > 0) return configured_threads;
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

void set_worker_threads(int count) { configured_threads = count; }
