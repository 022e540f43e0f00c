// The workspace both front ends share: the arrays that live across the
// stages of the estimate, and the stages in their order.
#ifndef POOLEDHAP_IO_WORKSPACE_H
#define POOLEDHAP_IO_WORKSPACE_H

#include "io_input.h"
#include "maxent.h"

// The arrays that live across the stages, in the order they are allocated.
enum workspace_array {
  workspace_q0_hat,
  workspace_Rh_hat,
  workspace_allele_counts,
  workspace_mu,
  workspace_sigma,
  workspace_p_hat,
  workspace_pair_index,
  workspace_arrays
};
void workspace_shapes(array_shape shapes[workspace_arrays], int N, int L);

// The arrays that live across the stages, with the run's dimensions.
struct run_workspace {
  int n, N, L, H, K;
  double *q0_hat, *Rh_hat;
  int **allele_counts;
  double *mu, **sigma, *p_hat;
  int **pair_index;
};
// A failure throws run_error with the array's message.
void allocate_run_workspace(run_workspace &w, int n, int N, int L);
void free_run_workspace(run_workspace &w);
// Fills the tables, reads folder's real_data.txt and makes both stages of the
// estimate; returns the refinement's status (0: p_hat holds the estimate and
// *outcome how the refinement ended).
int estimate_haplotypes(run_workspace &w, const char *folder, pool_data_reader read_data,
                        long long max_iterations, refinement_outcome *outcome,
                        iteration_observer observer, void *context);
// The same with allele_counts already filled (a window of a VCF or table).
int estimate_from_counts(run_workspace &w, long long max_iterations, refinement_outcome *outcome,
                         iteration_observer observer, void *context);

#endif
