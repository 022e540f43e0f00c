// A synthetic pooled-sequencing chromosome as a VCF, for the window
// benchmark: blocks of 8 SNPs drawn as the tests draw their data sets
// (tests/e2e/batch_run.h), allele depths read from each pool's counts, and
// a multi-allelic and an indel record now and then.
//
//   gen_chromosome SITES POOLS SIZE SEED OUT.vcf OUT_SIZES.txt
#include <cstdio>
#include <cstdlib>
#include <random>

#include "batch_run.h"

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: gen_chromosome SITES POOLS SIZE SEED OUT.vcf OUT_SIZES.txt\n");
    return 2;
  }
  long sites = std::atol(argv[1]);
  int pools = std::atoi(argv[2]), n = std::atoi(argv[3]);
  std::mt19937 rng(static_cast<unsigned>(std::atol(argv[4])));
  std::FILE *vcf = std::fopen(argv[5], "w"), *sizes = std::fopen(argv[6], "w");
  if (vcf == nullptr || sizes == nullptr || sites < 1 || pools < 2 || n < 1) return 2;
  std::fprintf(vcf,
               "##fileformat=VCFv4.2\n##contig=<ID=chr1>\n"
               "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT");
  for (int i = 0; i < pools; i++) {
    std::fprintf(vcf, "\tP%d", i + 1);
    std::fprintf(sizes, "P%d\t%d\n", i + 1, n);
  }
  std::fputc('\n', vcf);
  const char bases[] = "ACGT";
  long pos = 0;
  for (long s = 0; s < sites; s += 8) {
    drawn_data_set d = draw_data_set(rng, 8, pools, n);
    for (int j = 0; j < 8 && s + j < sites; j++) {
      pos += 10 + rng() % 200;
      if ((s + j) % 997 == 0) {
        std::fprintf(vcf, "chr1\t%ld\t.\tA\tC,G\t.\t.\t.\tAD", pos++);
        for (int i = 0; i < pools; i++) std::fputs("\t5,5,5", vcf);
        std::fputc('\n', vcf);
      }
      if ((s + j) % 701 == 0) {
        std::fprintf(vcf, "chr1\t%ld\t.\tAT\tA\t.\t.\t.\tAD", pos++);
        for (int i = 0; i < pools; i++) std::fputs("\t9,3", vcf);
        std::fputc('\n', vcf);
      }
      std::fprintf(vcf, "chr1\t%ld\tsnp%ld\t%c\t%c\t.\tPASS\t.\tAD", pos, s + j + 1,
                   bases[(s + j) % 4], bases[(s + j + 1) % 4]);
      for (int i = 0; i < pools; i++) {
        // Reads: each one carries allele 1 with the pool's frequency.
        int depth = 20 + static_cast<int>(rng() % 61), alt = 0;
        double f = d.counts[i][j] / (2.0 * n);
        for (int r = 0; r < depth; r++) alt += uniform01(rng) < f;
        std::fprintf(vcf, "\t%d,%d", depth - alt, alt);
      }
      std::fputc('\n', vcf);
    }
  }
  return std::fclose(vcf) != 0 || std::fclose(sizes) != 0;
}
