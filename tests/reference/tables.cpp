// Reference transcription. The table of all haplotypes and the list of locus pairs.
#include "model.h"
#include "reference.h"

namespace reference {

int power_of_two(int k) {
  int p = 1;
  for (int i = 0; i < k; i++) p = p * 2;
  return p;
}

// hap[j][i] is bit j of i: one row per locus, one column per haplotype.
int fill_haplotype_table(int **hap, int L, int H) {
  for (int i = 0; i < H; i++)
    for (int j = 0; j < L; j++) hap[j][i] = (i & power_of_two(j)) != 0 ? 1 : 0;
  return 1;
}

void build_pair_index(int **pair_index, int L) {
  int c = 0;
  for (int i = 0; i < L; i++)
    for (int j = i + 1; j < L; j++) {
      pair_index[c][0] = i;
      pair_index[c][1] = j;
      c = c + 1;
    }
}

}  // namespace reference
