// Run driver, the report: the lines the console tool prints for a run.
#ifndef POOLEDHAP_DRIVER_REPORT_H
#define POOLEDHAP_DRIVER_REPORT_H

#include "maxent.h"

// The refinement's lines: the cap line when it stopped at its cap, then
// the divergence line.
void print_refinement(const refinement_outcome &outcome);
void print_report(const double *estimate, int **hap, int L, int N, int n, int H);

#endif
