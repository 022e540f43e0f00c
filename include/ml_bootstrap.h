// A bootstrap over pools for the likelihood fit, and haplotype intervals
// that do not lean on the fitted family holding the truth.
//
// The data tell a haplotype's frequency only through the allele and pair
// frequencies (the fit's moments mu = (f, P)); the family picks one point
// among the many distributions that share them. So the interval of p_h
// spans them all, over the moments' sampling range too:
//
//   lower_h, upper_h = min, max of p_h over p >= 0, sum p = 1,
//                      q_0.025(mu_m) <= E_p[T_m] <= q_0.975(mu_m) for every m,
//
// with q the quantiles (linear between order statistics) of each moment
// over B replicates, the box widened to hold the fit's own moments, and
// the interval widened to hold the fit's p_h. Replicate b draws N pools
// with replacement from the N pools of the data and refits them from the
// fit's exponents, its one start (no standard errors, the same options
// otherwise). The draws come from a counter-based generator keyed by the
// seed and b alone: every data set of a study, every window of a
// chromosome, draws the same pools for the same b, and no thread count
// changes a draw.
//
// Cost: B refits, one after another on the data set's thread (data sets
// still run side by side), then 2 H linear programs of 1 + 2 M rows: about
// 0.02 s for B = 200 at 4 loci, 0.07 s at 6, 0.8 s at 8 (one core; at 8
// loci mostly the programs). Above bootstrap_most_loci loci the programs
// grow too large and no interval is given.
#ifndef POOLEDHAP_ML_BOOTSTRAP_H
#define POOLEDHAP_ML_BOOTSTRAP_H

#include <cstdint>
#include <vector>

#include "ml.h"
#include "pool_data.h"

// The largest replicate count and the most loci a bootstrap takes (the
// replicates' tables are held together: B 2^L doubles).
const int bootstrap_most_replicates = 100000;
const int bootstrap_most_loci = 8;

struct ml_bootstrap {
  int replicates = 0;
  int unsolved = 0;  // replicates whose ranges fell back to [0, 1]
  std::vector<double> lower, upper;  // H each
};

// For every haplotype h, the least and the largest p_h among all
// distributions over the 2^L haplotypes whose features' moments lie within
// [least, most] (M entries each, features' order; least = most pins them).
// 1 when the simplex ran out of steps (every range is then [0, 1]), else 0.
int haplotype_bounds(const double *least, const double *most, int L, double *lowest,
                     double *highest);

// The features' moments (f, then the pairs' P) of a fit, M entries.
void moments_of(double *mu, const ml_estimate &fit, int L);

// The pool drawn for position i of replicate b.
int bootstrap_pool(std::uint64_t seed, long long replicate, int i, int N);

// The replicate's data: pool i of it is pool bootstrap_pool(seed, b, i, N)
// of data.
void bootstrap_sample(const pool_data &data, std::uint64_t seed, long long replicate,
                      pool_data &out);

// The 95 % intervals above for the fit of data. Throws std::bad_alloc when
// the replicates' tables do not fit.
void bootstrap_intervals(const pool_data &data, const ml_estimate &fit, const ml_options &options,
                         int replicates, std::uint64_t seed, ml_bootstrap &out);

#endif
