// Run driver, the report: the lines the console tool prints for a run.
#ifndef POOLEDHAP_DRIVER_REPORT_H
#define POOLEDHAP_DRIVER_REPORT_H

#include "maxent.h"

// The refinement's lines: the cap line when it stopped at its cap, then
// the divergence line.
void print_refinement(const refinement_outcome &outcome);
// Haplotype k's allele at locus j is bit j of k, formed as each line is
// printed: no table of all alleles is held.
void print_report(const double *estimate, int L, int N, int n, int H);

#endif
