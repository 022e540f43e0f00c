// A data set that fails half way leaves nothing allocated: the batch
// program's data-set boundary, run in this process on a real folder with
// each allocation of the run failing in turn, gives the storage back every
// time, so a long batch with many bad folders does not grow.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "batch.h"
#include "batch_run.h"
#include "linalg.h"
#include "parallel.h"

namespace {

// Sanitizers keep freed storage in quarantine, so the address space says
// nothing there; their leak check covers the same ground.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool measure_growth = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool measure_growth = false;
#else
const bool measure_growth = true;
#endif
#else
const bool measure_growth = true;
#endif

// The process's address space in bytes. Freed storage is reused or given
// back, so it stays flat; storage left behind by a failure makes it grow.
long long address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

TEST(BatchRelease, EveryFailedAllocationLeavesNoStorage) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  std::mt19937 rng(11);
  drawn_data_set d = draw_data_set(rng, 10, 40, 100, 30);
  std::string folder = root_dir.add("ten-loci", {{"para.txt", para_text(100, 40, 10)},
                                                      {"real_data.txt", frequency_text(d)}});
  set_serial_on_this_thread(1);
  batch_options options;
  options.max_iterations = 2;
  data_set_result result;
  run_data_set(folder, options, nullptr, result);
  ASSERT_EQ(result.status, data_set_ok) << result.message;
  long long start = address_space_bytes(), k = 1;
  for (;; k++) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    set_allocation_fault(k);
    run_data_set(folder, options, nullptr, result);
    set_allocation_fault(0);
    if (result.status == data_set_ok) break;
    ASSERT_EQ(result.status, data_set_error);
    EXPECT_EQ(result.message.substr(result.message.size() - 6), "error!");
    EXPECT_TRUE(result.frequency.empty());
  }
  long long growth = address_space_bytes() - start;
  set_serial_on_this_thread(0);
  EXPECT_GT(k, 40);  // the workspace, both stages and the refinement were reached
  // One failed run that kept its storage would leave some 100 kB behind.
  if (measure_growth) {
    EXPECT_LT(growth, 2 * 1024 * 1024) << k << " failed runs";
  }
}

}  // namespace
