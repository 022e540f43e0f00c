// The run sequence: parameters, workspace, data, the two stages, the report.
#include <cstdio>

#include "driver.h"
#include "linalg.h"
#include "maxent.h"
#include "model.h"
#include "normal.h"
#include "parallel.h"

static void read_checked_parameters(int &n, int &N, int &L) {
  std::FILE *file = open_parameters();
  std::printf("Please setup the parameters in para.txt, and import the data into real_data.txt.\n");
  wait_for_key();
  parameter_field fields[3];
  read_parameters(file, fields, n, N, L);
  if (check_parameters(fields, n, N, L) != 0) fail_run("", 0);
}

int run_pooledhap() {
  int n, N, L;
  read_checked_parameters(n, N, L);
  int H = power_of_two(L);
  int K = pair_count(L);

  double *q0_hat = new_vector(H, "q0 hat error!\n", 1);
  double *Rh_hat = new_vector(H, "Rh hat error!\n", 1);
  int **allele_counts = new_int_matrix(N, L, "loci error!\n", "loci error!\n", 0);
  double *mu = new_vector(L, "mu error!\n", 0);
  double **sigma = new_matrix(L, L, "sigma error!\n", "sigma error!\n", 0);
  double *p_hat = new_vector(H, "p hat error!\n", 0);
  int **hap = new_int_matrix(L, H, "hap error!\n", "hap error!\n", 0);
  int **pair_index = new_int_matrix(K, 2, "index error!\n", "index error!\n", 0);

  fill_haplotype_table(hap, L, H);
  build_pair_index(pair_index, L);
  read_pool_data(allele_counts, N, L, n);

  pool_moments(mu, sigma, allele_counts, L, N);
  first_stage_estimate(Rh_hat, q0_hat, L, allele_counts, hap, N, n, mu, sigma);
  if (refine_estimate(p_hat, L, n, hap, Rh_hat, q0_hat, pair_index, mu, sigma) != 0)
    fail_run("Quabb FALSE!\n", 1);
  print_report(p_hat, hap, L, N, n, H);
  stop_workers();
  wait_for_quit();

  free_int_matrix(pair_index, K);
  free_int_matrix(hap, L);
  free_vector(p_hat);
  free_matrix(sigma, L);
  free_vector(mu);
  free_int_matrix(allele_counts, N);
  free_vector(Rh_hat);
  free_vector(q0_hat);
  return 0;
}
