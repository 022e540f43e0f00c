// Haplotype model: the table of all 2^L haplotypes and the locus pairs.
#ifndef POOLEDHAP_MODEL_H
#define POOLEDHAP_MODEL_H

// The largest L for which H = 2^L fits a signed 32-bit integer.
const int max_loci = 30;

int power_of_two(int k);
int fill_haplotype_table(int **hap, int L, int H);
void build_pair_index(int **pair_index, int L);

// K = L(L-1)/2 locus pairs, M = L(L+1)/2 + 2 refinement constraints.
constexpr int pair_count(int L) { return (L - 1) * L / 2; }
constexpr int constraint_count(int L) { return L * (L + 1) / 2 + 2; }

#endif
