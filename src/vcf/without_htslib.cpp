// The VCF reader of a build without htslib: every open says how to get it,
// so that folders and long tables still run.
#include "vcf.h"

vcf_reader *open_vcf(const std::string &, const vcf_selection &, const std::map<std::string, int> &,
                     const std::string &, pool_set &) {
  throw run_error(error_kind::cannot_open,
                  "--vcf needs htslib: this pooledhap-batch was built without it; install it "
                  "(Debian: apt-get install libhts-dev pkg-config) and build again");
}

// Never reached: no reader is ever opened.
int next_vcf_site(vcf_reader *, genome_site &, std::string &) { return -2; }
const char *vcf_field(const vcf_reader *) { return ""; }
const input_tally &vcf_counts(const vcf_reader *) {
  static const input_tally none;
  return none;
}
std::vector<std::string> vcf_take_warnings(vcf_reader *) { return {}; }
void close_vcf(vcf_reader *) {}
