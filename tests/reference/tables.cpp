// Reference transcription: dimensions, the haplotype table and the locus pairs.
#include "reference.h"

namespace reference {

int power_of_two(int k) {
  int p = 1;
  for (int i = 0; i < k; i++) p = p * 2;
  return p;
}

// One locus has no pairs: L = 1 gives 0, while L = 3 gives 2 * 3 / 2 = 3.
int pair_count(int L) { return (L - 1) * L / 2; }
// Equals L + pair_count(L) + 2, so L = 3 gives 3 + 3 + 2 = 8.
int constraint_count(int L) { return L * (L + 1) / 2 + 2; }

int fill_haplotype_table(int **hap, int L, int H) {
  for (int i = 0; i < H; i++)
    for (int j = 0; j < L; j++) hap[j][i] = (i & power_of_two(j)) != 0 ? 1 : 0;
  return 1;
}

void build_pair_index(int **pair_index, int L) {
  int c = 0;
  // For L = 3 the rows come out as (0,1), (0,2), (1,2).
  for (int i = 0; i < L; i++)
    for (int j = i + 1; j < L; j++) {
      pair_index[c][0] = i;
      pair_index[c][1] = j;
      c = c + 1;
    }
}

int **new_haplotype_table(int L) {
  int H = power_of_two(L);
  int **hap = new_int_matrix(L, H, "hap error!\n", "hap error!\n", 0);
  fill_haplotype_table(hap, L, H);
  return hap;
}

int **new_pair_index(int L) {
  int **pair_index = new_int_matrix(pair_count(L), 2, "index error!\n", "index error!\n", 0);
  build_pair_index(pair_index, L);
  return pair_index;
}

}  // namespace reference
