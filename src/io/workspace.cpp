// The workspace of one estimate and the stages in their order: data,
// moments, the first stage, the refinement.
#include "io_workspace.h"
#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "normal.h"
#include "storage.h"

// Sizes, allocates and frees the arrays of one estimate, and runs its stages over them. The shapes
// come from one table, so a size is changed here and nowhere else. A caller allocates once,
// estimates, then frees; the stages pass their results on through the workspace's arrays.
void workspace_shapes(array_shape shapes[workspace_arrays], int N, int L) {
  // H grows as a power of two in L: three loci give vectors of 8 elements, but a sigma of only 3
  // by 3.
  long long H = power_of_two(L);
  shapes[workspace_q0_hat] = vector_shape(H);
  shapes[workspace_Rh_hat] = vector_shape(H);
  shapes[workspace_allele_counts] = int_matrix_shape(N, L);
  shapes[workspace_mu] = vector_shape(L);
  shapes[workspace_sigma] = matrix_shape(L, L);
  shapes[workspace_p_hat] = vector_shape(H);
  shapes[workspace_pair_index] = int_matrix_shape(pair_count(L), 2);
}

void allocate_run_workspace(run_workspace &w, int n, int N, int L) {
  // The dimensions are kept in the workspace because the stages and the release read them from
  // there.
  w.n = n;
  w.N = N;
  w.L = L;
  w.H = power_of_two(L);
  w.K = pair_count(L);
  array_shape s[workspace_arrays];
  workspace_shapes(s, N, L);
  w.q0_hat = new_shaped_vector(s[workspace_q0_hat], "q0 hat error!\n", 1);
  w.Rh_hat = new_shaped_vector(s[workspace_Rh_hat], "Rh hat error!\n", 1);
  w.allele_counts =
      new_shaped_int_matrix(s[workspace_allele_counts], "loci error!\n", "loci error!\n", 0);
  w.mu = new_shaped_vector(s[workspace_mu], "mu error!\n", 0);
  w.sigma = new_shaped_matrix(s[workspace_sigma], "sigma error!\n", "sigma error!\n", 0);
  w.p_hat = new_shaped_vector(s[workspace_p_hat], "p hat error!\n", 0);
  w.pair_index =
      new_shaped_int_matrix(s[workspace_pair_index], "index error!\n", "index error!\n", 0);
}

// K, L and N must still hold their values from allocation, as they are passed as the row counts of
// the matrices.
void free_run_workspace(run_workspace &w) {
  free_int_matrix(w.pair_index, w.K);
  free_vector(w.p_hat);
  free_matrix(w.sigma, w.L);
  free_vector(w.mu);
  free_int_matrix(w.allele_counts, w.N);
  free_vector(w.Rh_hat);
  free_vector(w.q0_hat);
}

int estimate_haplotypes(run_workspace &w, const char *folder, pool_data_reader read_data,
                        long long max_iterations, refinement_outcome *outcome,
                        iteration_observer observer, void *context) {
  read_data(w.allele_counts, w.N, w.L, w.n, folder);
  return estimate_from_counts(w, max_iterations, outcome, observer, context);
}

// Starts from counts already in w.allele_counts, so a caller that fills them itself needs no
// reader or folder.
int estimate_from_counts(run_workspace &w, long long max_iterations, refinement_outcome *outcome,
                         iteration_observer observer, void *context) {
  build_pair_index(w.pair_index, w.L);
  // The moments must precede both estimates, which take mu and sigma as arguments.
  pool_moments(w.mu, w.sigma, w.allele_counts, w.L, w.N);
  first_stage_estimate(w.Rh_hat, w.q0_hat, w.L, w.allele_counts, w.N, w.n, w.mu, w.sigma);
  return refine_estimate_capped(w.p_hat, w.L, w.n, w.Rh_hat, w.q0_hat, w.pair_index, w.mu,
                                w.sigma, max_iterations, outcome, observer, context);
}
