// Sites of a VCF, VCF.gz or BCF file through htslib, one record at a time.
// Only biallelic SNPs at a position of their own become sites; the others
// are counted and passed over. Each sample is a pool; its value at a site
// comes from FORMAT/AD (ref and alt read depths; or, as VarScan writes
// them, FORMAT/RD the ref and FORMAT/AD with Number=1 the alt depth), or
// else FORMAT/AF or FORMAT/FREQ (a frequency; FREQ may be a percentage,
// "45%"), as genome.h states. A SNP that no pool has a value for is passed
// over and counted. Without htslib, open_vcf says how to get it.
#ifndef POOLEDHAP_VCF_H
#define POOLEDHAP_VCF_H

#include <map>
#include <string>
#include <vector>

#include "genome.h"
#include "run_error.h"

struct vcf_reader;

// What to read of the file.
struct vcf_selection {
  // Each CHR, CHR:FROM, CHR:FROM- or CHR:FROM-TO; none: the whole file.
  std::vector<std::string> regions;
  std::vector<std::string> samples;  // empty: every sample, in file order
  int exclude_samples = 0;           // every sample but `samples`, in file order
  std::vector<std::string> filters;  // FILTER values a record must have one of; none: all
  site_filter filter;
  // A frequency with its depth beside it (AF or FREQ with DP) is read as the
  // whole number of reads a that its written digits fix, a / DP, as FORMAT/AD
  // would give them: for the likelihood fit. maxent keeps the frequency, as
  // a folder's real_data.txt has it.
  int reads_from_frequency = 0;
};

// Opens path ("-": standard input) for the pools of `selection` (the named
// samples in the order given), sized by `sizes`. Regions are read in the
// order of the header's chromosomes and positions, through the file's
// index, which must not be older than the file; they must not overlap, and
// a record belongs to the region its POS lies in. sizes_path names the
// sizes' file in messages. Throws run_error (cannot open, malformed or
// refused) with a message that names the file.
vcf_reader *open_vcf(const std::string &path, const vcf_selection &selection,
                     const std::map<std::string, int> &sizes, const std::string &sizes_path,
                     pool_set &pools);

// The next biallelic SNP. Returns 1 with the site; 0 at the end; -1 for a
// record that cannot be used (message names the file and the record; the
// reader goes on past it); -2 when the file cannot or must not be read any
// further (damaged, a chromosome in two blocks, an index that does not
// match the file).
int next_vcf_site(vcf_reader *reader, genome_site &site, std::string &message);

// "AD", "RD and FORMAT/AD", "AF" or "FREQ": the fields the values come from.
const char *vcf_field(const vcf_reader *reader);
const input_tally &vcf_counts(const vcf_reader *reader);
// The warnings since the last call (a tag the header does not declare,
// taken), each naming the file and record.
std::vector<std::string> vcf_take_warnings(vcf_reader *reader);
void close_vcf(vcf_reader *reader);

#endif
