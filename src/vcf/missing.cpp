// The VCF/BCF reader of a build without htslib: it only says how to get it.
#include "vcf.h"

struct vcf_reader {
  vcf_tally tally;
};

int vcf_available() { return 0; }

vcf_reader *open_vcf(const std::string &, const std::string &, const std::vector<std::string> &,
                     const std::map<std::string, int> &, const std::string &, pool_set &,
                     std::string &message) {
  message = "this pooledhap-batch was built without htslib, which --vcf needs: install it "
            "(Debian: apt-get install libhts-dev pkg-config) and build again";
  return nullptr;
}

int next_vcf_site(vcf_reader *, genome_site &, std::string &) { return 0; }
const char *vcf_field(const vcf_reader *) { return ""; }
const vcf_tally &vcf_counts(const vcf_reader *r) { return r->tally; }
void close_vcf(vcf_reader *r) { delete r; }
