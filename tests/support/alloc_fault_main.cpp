// The tool with one allocation made to fail: argv[1] names which (from 1).
#include <cstdlib>

#include "driver.h"
#include "linalg.h"

int main(int argc, char **argv) {
  if (argc > 1) set_allocation_fault(std::atoll(argv[1]));
  return run_pooledhap();
}
