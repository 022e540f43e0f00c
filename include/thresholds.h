// The thresholds of the method, each with the decision it makes.
#ifndef POOLEDHAP_THRESHOLDS_H
#define POOLEDHAP_THRESHOLDS_H

// A first-stage weight Rh_hat[g] below this (or not a number) means the
// refinement cannot start: the run is refused.
const double smallest_first_stage_weight = 1e-6;

// The refinement has converged once the root-mean-square change of the
// tilted distribution over one step is at most this (or not a number).
const double converged_change = 1e-10;

// The range rule: when the tilted exponents span more than exponent_range
// while the change is still above range_stop_change, the iteration ends.
const double exponent_range = 300;
const double range_stop_change = 1e-4;

// normalized_exp weighs an entry at most this far below the largest one:
// lower entries are raised to it, so no weight underflows to zero.
const double exponent_floor = -250.0;

// Only refined frequencies above this add to the divergence line.
const double divergence_cutoff = 1e-6;

// Iterations after which the refinement gives up waiting for its end tests.
const long long refinement_iteration_cap = 100000000LL;

// The report lists the haplotypes whose estimate is at least this.
const double report_threshold = 0.01;

#endif
