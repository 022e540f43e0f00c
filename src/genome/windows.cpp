// Windows of L consecutive sites, cut as the sites stream past: only the
// last L sites are held.
#include <utility>

#include "genome.h"

// Sites arrive one at a time, queue in a cutter's deque, and are copied into a pool_data once a
// window is complete. The fixed-length cutter gives at most one window per added site and needs a
// fresh start for each run, so that no window spans two. The pair cutter groups a site with those
// within a distance after it; one added site can release several windows, so next_pair_window is
// called until it returns 0.
void start_window_run(window_cutter &cutter) {
  cutter.recent.clear();
  cutter.in_run = 0;
}

// The window of the first L sites held.
static void fill_window(const std::deque<genome_site> &recent, int L, const pool_set &pools,
                        pool_data &window, long long &skipped) {
  int N = static_cast<int>(pools.names.size());
  window = pool_data();
  window.N = N;
  window.L = L;
  window.pool_size = pools.size;
  window.count.assign(static_cast<std::size_t>(N) * L, 0.0);
  // The first site decides for the whole window, so its sites must all carry depths or all lack
  // them.
  int with_depth = !recent.front().depth.empty();
  if (with_depth) window.depth.assign(static_cast<std::size_t>(N) * L, 0.0);
  skipped = 0;
  for (int j = 0; j < L; j++) {
    const genome_site &site = recent[j];
    window.markers.push_back(site.marker);
    // Sites skipped before the first marker lie outside the window.
    if (j > 0) skipped += site.skipped_before;
    for (int i = 0; i < N; i++) {
      window.count[static_cast<std::size_t>(i) * L + j] = site.count[i];
      if (with_depth) window.depth[static_cast<std::size_t>(i) * L + j] = site.depth[i];
    }
  }
  window.name = window_name(window);
}

int add_window_site(window_cutter &cutter, genome_site site, const pool_set &pools,
                    pool_data &window, long long &skipped) {
  cutter.recent.push_back(std::move(site));
  if (static_cast<int>(cutter.recent.size()) > cutter.L) cutter.recent.pop_front();
  // Index in the run of the window's first site: with L = 3 and S = 2, windows complete at sites
  // 2, 4 and 6, starting at 0, 2 and 4.
  long long start = cutter.in_run - (cutter.L - 1);
  cutter.in_run++;
  if (start < 0 || start % cutter.S != 0) return 0;
  fill_window(cutter.recent, cutter.L, pools, window, skipped);
  return 1;
}

void add_pair_site(pair_cutter &cutter, genome_site site) { cutter.recent.push_back(std::move(site)); }

int next_pair_window(pair_cutter &cutter, const pool_set &pools, int run_ended,
                     pool_data &window, long long &skipped) {
  std::deque<genome_site> &recent = cutter.recent;
  while (!recent.empty()) {
    long long from = recent.front().marker.pos;
    // Until a site beyond the distance arrives or the run ends, a later one could still belong to
    // this window.
    if (!run_ended && recent.back().marker.pos - from <= cutter.distance) return 0;
    int L = 1;
    while (static_cast<std::size_t>(L) < recent.size() &&
           recent[L].marker.pos - from <= cutter.distance)
      L++;
    if (L > 1) fill_window(recent, L, pools, window, skipped);
    // Only the front site goes, since the others may open windows of their own; a site with no
    // neighbour in reach yields none.
    recent.pop_front();
    if (L > 1) return 1;
  }
  return 0;
}

std::string window_name(const pool_data &window) {
  const pool_marker &first = window.markers.front(), &last = window.markers.back();
  if (!first.chrom.empty() && first.pos >= 0 && last.pos >= 0)
    return first.chrom + ":" + std::to_string(first.pos) + "-" + std::to_string(last.pos);
  return first.id + "-" + last.id;
}
