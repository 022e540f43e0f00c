// pooledhap-batch: the estimate of pooledhap for many folders, for scripts.
// The front end: the options, the standard descriptors, the exit status.
#include <cstdio>
#include <new>

#include "batch.h"
#include "io.h"

static int run(int argc, char **argv) {
  // A closed descriptor 0, 1 or 2 would be taken by the first table opened,
  // and messages or the other table would land inside it.
  int output_closed = open_standard_descriptors();
  batch_options options;
  int status = parse_batch_options(argc, argv, options);
  if (status == 1) return 0;  // --help or --version answered
  if (status != 0) return status;
  if (output_closed && options.ld_distance == 0 && is_standard_output(options.output)) {
    std::fprintf(stderr, "pooledhap-batch: standard output is closed; name the table's file "
                         "with -o\n");
    return 2;
  }
  // The job source of the input kind; both feed the one pipeline.
  if (options.ld_distance > 0) return run_distance_pairs(options);
  if (!options.vcf.empty() || !options.table.empty() || !options.sync.empty())
    return run_windows(options);
  return run_batch(options);
}

// The readers refuse storage they cannot have with their own message; this
// is the last word for one that does not, before any table is opened.
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "pooledhap-batch: out of memory; no table was replaced\n");
    return 2;
  }
}
