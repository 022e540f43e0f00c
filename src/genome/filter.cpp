// The site filter of the window runs: per-pool read-depth bounds and the
// minor allele frequency over the pools.
#include <cmath>
#include <limits>

#include "genome.h"

int filter_site(genome_site &site, const std::vector<int> &size, const site_filter &filter,
                depth_removals *removed) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  std::size_t N = site.count.size();
  if (filter.bounds_depth())
    for (std::size_t i = 0; i < N; i++) {
      double d = site.depth.empty() ? missing : site.depth[i];
      // A depth outside the bounds, or one not known, makes the pool missing.
      int below = filter.min_depth >= 0.0 && d < filter.min_depth;
      int above = filter.max_depth >= 0.0 && d > filter.max_depth;
      if (d == d && !below && !above) continue;
      // Counted only where there was a value to remove.
      if (removed != nullptr && site.count[i] == site.count[i]) {
        if (!(d == d)) removed->unknown++;
        else if (below) removed->below++;
        else removed->above++;
      }
      site.count[i] = missing;
      if (!site.depth.empty()) site.depth[i] = missing;
    }
  if (filter.min_maf < 0.0) return 1;
  double alt = 0.0, copies = 0.0;
  for (std::size_t i = 0; i < N; i++) {
    if (!(site.count[i] == site.count[i])) continue;
    alt = alt + site.count[i];
    copies = copies + 2.0 * size[i];
  }
  if (copies == 0.0) return 0;
  double f = alt / copies;
  return std::fmin(f, 1.0 - f) >= filter.min_maf;
}

int site_has_a_value(const genome_site &site) {
  for (double c : site.count)
    if (c == c) return 1;
  return 0;
}
