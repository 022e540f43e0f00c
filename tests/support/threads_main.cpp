// The tool with a fixed number of worker threads: argv[1] gives the count.
#include <cstdlib>

#include "driver.h"
#include "parallel.h"

int main(int argc, char **argv) {
  if (argc > 1) set_worker_threads(std::atoi(argv[1]));
  return run_pooledhap();
}
