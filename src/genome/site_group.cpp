// The records at one position, closed into a site or a count: the same rule
// for every reader that streams its records.
#include <utility>

#include "genome.h"

int close_site_group(site_group &group, const std::vector<int> &size, const site_filter &filter,
                     input_tally &tally, long long &skipped, genome_site &site) {
  int made = 0;
  if (group.bad > 0) {  // the others at the position are passed over with it
    long long others = group.records - group.bad;
    tally.shared += others;
    skipped += others;
  } else if (group.records == 1) {
    tally.multiallelic += group.multiallelic;
    tally.not_snp += group.not_snp;
    int kept = group.has_site && filter_site(group.site, size, filter, &tally.depth);
    if (group.has_site && !site_has_a_value(group.site)) {  // no allele frequency to estimate
      tally.no_value++;
      skipped++;
    } else if (group.has_site && !kept) {
      tally.rare++;
      skipped++;
    } else if (group.has_site) {
      site = std::move(group.site);
      site.skipped_before = skipped;
      skipped = 0;
      tally.sites++;
      made = 1;
    } else {
      skipped++;
    }
  } else if (group.records > 1) {
    tally.shared += group.records;
    skipped += group.records;
  }
  group.records = group.bad = group.multiallelic = group.not_snp = 0;
  group.has_site = 0;
  return made;
}
