// A long table as arbitrary bytes. The first byte chooses whether pool sizes
// from a --pool-sizes file are known (pools a and b, 10 and 20) and whether
// the site filter holds (--min-depth 5 --min-maf 0.05); the rest is the
// table. The reader either gives sites that windows can be cut from
// (one value per pool, NaN or a count from 0 to 2n, positions ascending
// within a chromosome when the table has both chrom and pos), or throws one
// escaped line that names the file.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "capture.h"
#include "genome.h"
#include "run_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string path = scratch_folder() + "/long.tsv";
  write_bytes(path, data + 1, size - 1);
  std::map<std::string, int> sizes;
  if (data[0] & 1) sizes = {{"a", 10}, {"b", 20}};
  site_filter filter;
  if (data[0] & 2) filter.min_depth = 5, filter.min_maf = 0.05;
  pool_set pools;
  std::vector<genome_site> sites;
  try {
    read_long_table(path, sizes, filter, pools, sites);
  } catch (const run_error &e) {
    if (!is_escaped_message(e.what(), path + ":") || e.kind() == error_kind::out_of_memory)
      std::abort();
    return 0;
  }
  std::size_t N = pools.names.size();
  if (N == 0 || pools.size.size() != N) std::abort();  // sites: none when all share places
  for (std::size_t k = 0; k < sites.size(); k++) {
    const genome_site &s = sites[k];
    if (s.count.size() != N || s.skipped_before < 0) std::abort();
    for (std::size_t i = 0; i < N; i++) {
      double c = s.count[i];
      if (pools.size[i] < 1) std::abort();
      if (!std::isnan(c) && !(c >= 0.0 && c <= 2.0 * pools.size[i])) std::abort();
      if (!std::isnan(c) && filter.bounds_depth() && !(s.depth[i] >= 5.0)) std::abort();
    }
    if (k > 0 && s.marker.pos >= 0 && !s.marker.chrom.empty() &&
        s.marker.chrom == sites[k - 1].marker.chrom &&
        !(s.marker.pos > sites[k - 1].marker.pos))
      std::abort();  // ascending, and no position twice
  }
  return 0;
}
