// pooledhap-batch: the estimate of pooledhap for many folders, for scripts.
#include "batch.h"

int main(int argc, char **argv) {
  batch_options options;
  int status = parse_batch_options(argc, argv, options);
  if (status == 1) return 0;  // --help or --version answered
  if (status != 0) return status;
  if (!options.vcf.empty() || !options.table.empty()) return run_windows(options);
  return run_batch(options);
}
