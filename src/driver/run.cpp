// The console tool's run: parameters, workspace, data, the two stages, the
// report.
#include <cstdio>

#include "driver.h"
#include "maxent.h"
#include "parallel.h"

// para.txt must exist before the prompt, but is read as it is after the key.
static void read_checked_parameters(int &n, int &N, int &L) {
  std::FILE *file = open_parameters("");
  std::printf("Please setup the parameters in para.txt, and import the data into real_data.txt.\n");
  wait_for_key();
  file = reopen_parameters(file, "");
  parameter_field fields[3];
  read_parameters(file, fields, n, N, L);
  check_parameters(fields, n, N, L);
}

// The run up to the report; a failure leaves by run_error.
static void run_to_report() {
  int n, N, L;
  read_checked_parameters(n, N, L);
  run_workspace w;
  allocate_run_workspace(w, n, N, L);
  refinement_outcome outcome;
  if (estimate_haplotypes(w, "", read_pool_data, refinement_iteration_cap, &outcome, nullptr,
                          nullptr) != 0)
    throw run_error("Quabb FALSE!\n", true);
  print_refinement(outcome);
  print_report(w.p_hat, w.L, w.N, w.n, w.H);
  stop_workers();
  wait_for_quit();
  free_run_workspace(w);
}

// Every failure ends with status 1, whether or not its line could be shown,
// and so does a run whose report could not be written (a full disk, a
// closed standard output).
int run_pooledhap() {
  int output_closed = open_standard_descriptors();
  // What a failed run still holds is released before the end, as the batch
  // program releases a failed data set's storage.
  track_allocations_on_this_thread(1);
  try {
    run_to_report();
  } catch (const run_error &e) {
    track_allocations_on_this_thread(0);
    std::fputs(e.what(), stdout);
    if (e.waits_for_key()) wait_for_key();
    std::fflush(stdout);
    return 1;
  }
  track_allocations_on_this_thread(0);
  return standard_output_failed() || output_closed ? 1 : 0;
}
