// Sites of a sync file, the pooled-sequencing exchange format: one line a
// position, tab separated,
//   CHROM  POS  REF  A:T:C:G:N:DEL  A:T:C:G:N:DEL  ...
// with one column of base counts per pool ("." or ".:.:.:.:.:." where a
// pool has no data). An optional first line "#chrom pos ref NAME..." names
// the pools; otherwise they are named by their column, 1 to N.
//
// A position becomes a biallelic SNP as a VCF with FORMAT/AD would give it:
// REF and ALT, the other base of A, C, G and T with the most reads (summed
// over the chosen pools); each pool's value comes from its reads of the
// two, r of REF and a of ALT,
//   c = (2 n_i a) / (r + a)       (missing when r + a = 0)
// with depth r + a, so the same reads as a sync file or as AD give the
// same sites to the last bit. Reads of other bases, N and deletions are not
// counted. Counted as multi-allelic and passed over: a line where two bases
// tie for ALT, or a third base has more reads than REF; as "other": a REF
// that is not A, C, G or T, an ALT without reads, more deletions than ALT
// reads. As in a VCF, every line at a position that
// another line holds too is passed over, a line out of order is refused,
// and a chromosome must come in one block. Read as a stream.
#ifndef POOLEDHAP_SYNC_H
#define POOLEDHAP_SYNC_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "genome.h"
#include "run_error.h"
#include "vcf.h"

struct sync_reader;

// Reads from `in` (not closed here), shown as `shown` in messages, the
// pools `samples` (every pool, in file order, when empty; every pool but
// these with exclude), sized by `sizes`. Throws run_error.
sync_reader *open_sync(std::FILE *in, const std::string &shown,
                       const std::vector<std::string> &samples, int exclude,
                       const site_filter &filter, const std::map<std::string, int> &sizes,
                       const std::string &sizes_path, pool_set &pools);

// As next_vcf_site: 1 with the site; 0 at the end; -1 for a line that
// cannot be used (the reader goes on); -2 when nothing further is read.
int next_sync_site(sync_reader *reader, genome_site &site, std::string &message);

// The lines as a VCF's records: lines read, sites used, and what was
// passed over and why.
const input_tally &sync_counts(const sync_reader *reader);
void close_sync(sync_reader *reader);

#endif
