// Sites of a VCF, VCF.gz or BCF file through htslib, one record at a time.
// Only biallelic SNPs become sites; the others are counted and passed over.
// Each sample is a pool; its value at a site comes from FORMAT/AD (ref and
// alt read depths), or else FORMAT/AF or FORMAT/FREQ (a frequency; FREQ may
// be a percentage, "45%"), as genome.h states. In a build without htslib
// open_vcf says how to get it.
#ifndef POOLEDHAP_VCF_H
#define POOLEDHAP_VCF_H

#include <map>
#include <string>
#include <vector>

#include "genome.h"

struct vcf_reader;

struct vcf_tally {
  long long records = 0;       // records read, bad ones included
  long long sites = 0;         // biallelic SNPs kept
  long long multiallelic = 0;  // more than one alternate allele
  long long not_snp = 0;       // indels, symbolic alleles, no alternate
  long long bad = 0;           // records that could not be read or used
};

// Opens path for the pools `samples` (empty: every sample, in file order;
// else the named ones, in the order given), sized by `sizes`; with a region
// (CHR, CHR:FROM or CHR:FROM-TO), through the file's index. sizes_path names
// the sizes' file in messages. Returns null
// with a message naming the file when it cannot.
vcf_reader *open_vcf(const std::string &path, const std::string &region,
                     const std::vector<std::string> &samples,
                     const std::map<std::string, int> &sizes, const std::string &sizes_path,
                     pool_set &pools,
                     std::string &message);

// The next biallelic SNP. Returns 1 with the site; 0 at the end; -1 for a
// record that cannot be used (message names the file and the record; the
// reader goes on past it); -2 when the file cannot be read any further.
int next_vcf_site(vcf_reader *reader, genome_site &site, std::string &message);

// "AD", "AF" or "FREQ": the field the values come from.
const char *vcf_field(const vcf_reader *reader);
const vcf_tally &vcf_counts(const vcf_reader *reader);
void close_vcf(vcf_reader *reader);

#endif
