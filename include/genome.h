// Pooled data along the genome: sites read one at a time from a VCF/BCF, a
// sync file or a long table, and windows of L consecutive sites cut from
// them, every S-th start, each window one pool_data.
//
// A site's value in pool i with n_i individuals is the pool's count of
// allele 1 (the alternate allele) among its 2 n_i copies:
//   from read depths (ref r, alt a, depth d = r + a):  c = (2 n_i a) / d
//   from a frequency x:                                c = 2 (n_i x)
//   from a count:                                      c as given
// NaN where the pool has no value (no reads, or missing). maxent takes
// trunc(c), the count the folder reader takes from the same frequency.
#ifndef POOLEDHAP_GENOME_H
#define POOLEDHAP_GENOME_H

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "pool_data.h"

struct genome_site {
  pool_marker marker;
  std::vector<double> count;  // one per pool; NaN: missing
  // One per pool when the input has read depths (NaN where a pool's is not
  // known); else empty.
  std::vector<double> depth;
  long long skipped_before = 0;  // records passed over since the site before
  int new_run = 0;  // the first site of another region: no window spans the gap
};

// The pools of a study: names in input order and individuals per pool.
struct pool_set {
  std::vector<std::string> names;
  std::vector<int> size;
};

// What a site must show to be used, the same for every input. A pool whose
// read depth at a site is below min_depth or above max_depth (or not known,
// when a bound is set) is missing there; a site whose minor allele
// frequency over the pools with a value, sum c_i / sum 2 n_i folded to at
// most 1/2, is below min_maf (or not known) is passed over.
struct site_filter {
  double min_depth = -1.0, max_depth = -1.0;  // -1: no bound
  double min_maf = -1.0;                      // -1: none
  int bounds_depth() const { return min_depth >= 0.0 || max_depth >= 0.0; }
};

// The values the depth bounds made missing: below --min-depth, above
// --max-depth, and without a known depth while a bound is set.
struct depth_removals {
  long long below = 0, above = 0, unknown = 0;
};

// Applies the filter to a site of pools sized `size`; returns 0 when the
// site is to be passed over for its minor allele frequency. The values the
// depth bounds remove are added to `removed` when it is given.
int filter_site(genome_site &site, const std::vector<int> &size, const site_filter &filter,
                depth_removals *removed = nullptr);

// What a reader did with its records (a sync file's lines, a VCF's records).
struct input_tally {
  long long records = 0;       // records read, bad ones included
  long long sites = 0;         // biallelic SNPs kept
  long long multiallelic = 0;  // more than one alternate allele
  long long not_snp = 0;       // indels, symbolic alleles, no alternate
  long long shared = 0;        // at a position that another record holds too
  long long filtered = 0;      // a FILTER that --apply-filters does not take
  long long rare = 0;          // a minor allele frequency below --min-maf
  long long no_value = 0;      // a SNP that no pool has a value for
  long long bad = 0;           // records that could not be read or used
  depth_removals depth;        // values --min-depth and --max-depth made missing
};

// The records at one position, gathered until the position changes: only a
// lone readable SNP there can become a site.
struct site_group {
  long long records = 0;       // records at the position, unreadable ones included
  long long bad = 0;           // of them, those that cannot be read (counted by the reader)
  long long multiallelic = 0;  // a lone record's kind, when it is no SNP
  long long not_snp = 0;
  int has_site = 0;  // `site` holds the lone record's SNP
  genome_site site;
};

// Closes the group: returns 1 with its site (skipped_before set from
// `skipped`, which starts again at 0) when it is a lone SNP that has a value
// and passes the filter; else 0, with the records counted in `tally` and
// `skipped`. Records that share a position are all passed over; with an
// unreadable one among them, the others count as shared. The group is empty
// after.
int close_site_group(site_group &group, const std::vector<int> &size, const site_filter &filter,
                     input_tally &tally, long long &skipped, genome_site &site);

// 1 when some pool has a value at the site: a SNP without one has no
// allele frequency to estimate, and the readers pass it over.
int site_has_a_value(const genome_site &site);

// Windows of L consecutive sites, a new one every S-th site of a run. A run
// ends at a new chromosome and at a record that could not be read, so no
// window spans either.
struct window_cutter {
  int L = 1, S = 1;
  std::deque<genome_site> recent;  // the last L sites of the run
  long long in_run = 0;            // sites of the run so far
};

void start_window_run(window_cutter &cutter);
// Adds the next site of the run; returns 1 and fills `window` when that site
// completes a window.
int add_window_site(window_cutter &cutter, genome_site site, const pool_set &pools,
                    pool_data &window, long long &skipped);
// The pairs of SNPs at most `distance` bp apart: each SNP of a run with the
// SNPs after it within that distance, given out as a window whose first
// site is that SNP (a SNP without such a partner gives none).
struct pair_cutter {
  long long distance = 0;
  std::deque<genome_site> recent;  // the run's sites from the next first one on
};
void add_pair_site(pair_cutter &cutter, genome_site site);
// Returns 1 and fills `window` when the first site held has every partner
// it can have: one beyond its distance has come, or the run has ended
// (`run_ended`: every site held is given out in turn); 0 when more sites
// are needed or none is held.
int next_pair_window(pair_cutter &cutter, const pool_set &pools, int run_ended,
                     pool_data &window, long long &skipped);

// The window's name: CHR:FROM-TO when its sites have chromosome and
// position, else the first and last marker, "FIRST-LAST".
std::string window_name(const pool_data &window);

// The pool sizes of a --pool-sizes file: "sample individuals" per line
// (blank or tab separated), "#" starts a comment; a first line whose second
// field is a word (not a number, NA, nan or inf) is a header. Throws
// run_error naming the file and line; a file without sizes is refused.
std::map<std::string, int> read_pool_size_file(const std::string &path);

// A long table (tab separated, header line; "-": standard input) with columns
// pool, marker and either count with size, or freq (with size, or the pool's
// entry in `sizes`); chrom, pos, ref, alt and depth (the reads behind a
// freq) optional, chrom and pos filled on every line when present; any
// other column is refused.
// The whole table is read: its rows may come in any order. Sites are
// ordered by chromosome (first seen) and position when both columns are
// there, else by first appearance of the marker (each chromosome one
// block). Markers that share a chromosome and position, and sites the
// filter passes over, are counted in the next site's skipped_before. Throws
// run_error naming the file and line.
void read_long_table(const std::string &path, const std::map<std::string, int> &sizes,
                     const site_filter &filter, pool_set &pools, std::vector<genome_site> &sites,
                     depth_removals *removed = nullptr);

// A --regions-file: one region a line (CHR, CHR:FROM-TO, or CHR FROM [TO]
// separated by blanks or tabs, 1-based and inclusive), "#" starts a
// comment. Throws run_error naming the file and line.
std::vector<std::string> read_region_file(const std::string &path);

#endif
