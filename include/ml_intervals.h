// Intervals of the likelihood fit that its standard errors do not give well.
//
// Allele frequencies. Near 0 or 1 the interval f +- 1.96 se fails: a
// symmetric interval crosses 0, and with read depths the fitted frequency
// of a rare allele often lies below the pools' mean too. Wilson's score
// interval of the pools' counts holds there and agrees with the fit's
// elsewhere. At locus j, over the pools i observed
// there (m_i = 2 n_i copies, y_ij allele copies, d_ij reads when known):
//
//   c = sum_i y_ij / sum_i m_i,
//   n = 1 / sum_i w_i^2 (1 / m_i + 1 / d_ij),  w_i = m_i / sum_k m_k
//
// (n = sum_i m_i without read depths: the copies the counts stand for, else
// the binomial sample of that information), and with z = 1.96,
//
//   (c + z^2 / (2 n)) / (1 + z^2 / n)
//     -+ z / (1 + z^2 / n) sqrt(c (1 - c) / n + z^2 / (4 n^2)).
#ifndef POOLEDHAP_ML_INTERVALS_H
#define POOLEDHAP_ML_INTERVALS_H

#include "pool_data.h"

const double interval_z = 1.959963984540054;  // the normal's 0.975 quantile

// lower and upper get L entries each; NaN at a locus no pool observed.
void allele_intervals(const pool_data &data, double *lower, double *upper);

#endif
