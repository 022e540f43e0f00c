// Pooled data held in memory, whatever file it came from: a folder's
// real_data.txt (with an optional pool_sizes.txt), or a window of a VCF/BCF,
// a sync file or a long table. The estimators read it; the readers fill it.
#ifndef POOLEDHAP_POOL_DATA_H
#define POOLEDHAP_POOL_DATA_H

#include <string>
#include <vector>

struct pool_marker {
  std::string id;      // marker name; empty when the source has none
  std::string chrom;   // empty when unknown
  long long pos = -1;  // 1-based position; -1 when unknown
  std::string ref, alt;  // allele letters; empty when unknown (allele 1 is alt)
};

struct pool_data {
  int N = 0, L = 0;
  // Individuals in pool i (2 * pool_size[i] allele copies).
  std::vector<int> pool_size;
  // count[i * L + j]: copies of allele 1 at locus j among the 2 n_i of pool i,
  // in 0..2n_i: a whole number when read as counts or as frequencies of a
  // folder (trunc(2 n x), as the console tool reads them); from sequencing,
  // 2 n_i times the fraction of reads with allele 1. NaN: missing.
  std::vector<double> count;
  // depth[i * L + j]: reads behind the value when it comes from sequencing;
  // empty when the values are not read counts.
  std::vector<double> depth;
  // One per locus when known (VCF, long table); empty for a folder.
  std::vector<pool_marker> markers;
  std::string name;  // folder, or window as CHR:FROM-TO / first-last marker
};

#endif
