// The tool with a fixed number of worker threads, argv[1] giving the count,
// and steps cut fine so that small data sets still spread over them.
#include <cstdlib>

#include "driver.h"
#include "parallel.h"

int main(int argc, char **argv) {
  if (argc > 1) {
    set_fine_split(1);
    set_worker_threads(std::atoi(argv[1]));
  }
  return run_pooledhap();
}
