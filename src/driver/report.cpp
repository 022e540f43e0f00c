// The result report: header, then every haplotype whose estimate reaches 0.01.
#include <cstdio>

#include "driver_report.h"
#include "thresholds.h"

// Writes the run's outcome to standard output, first how the refinement ended and then the
// estimates, where a haplotype's index alone encodes its alleles.
void print_refinement(const refinement_outcome &outcome) {
  if (outcome.stop == stop_cap)
    std::printf("refinement stopped without converging after %lld iterations\n",
                outcome.iterations);
  std::printf("\n\nentropy= %lf\n\n", outcome.divergence);
}

void print_report(const double *estimate, int L, int N, int n, int H) {
  std::printf("\n");
  std::printf("====================================\n");
  std::printf("\nloci= %d\n", L);
  std::printf("pool number= %d\n", N);
  std::printf("pool size= %d\n\n", n);
  std::printf("idx\thap\tfreq\n\n");
  for (int k = 0; k < H; k++) {
    if (!(estimate[k] >= report_threshold)) continue;
    std::printf("[%d]\t", k);
    // Bit j of the index is the allele at locus j, lowest first: with L = 3, k = 6 prints 011.
    for (int j = 0; j < L; j++) std::printf("%d", (k >> j) & 1);
    std::printf("  >>");
    std::printf("%.3lf\n", estimate[k]);
  }
  std::printf("\n");
}
