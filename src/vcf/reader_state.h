// The VCF reader's state and the steps its three files share: the
// regions and their indexes (regions.cpp), the values of a record's FORMAT
// fields (fields.cpp), and the record loop (records.cpp).
//
// Rules the reader keeps, so that no window is cut from data that cannot be
// right: each chromosome comes as one block, positions ascend within it,
// and the records at a position that more than one record holds (a split
// multi-allelic site, a repeated line) are all passed over and counted. A
// region is read through an index no older than the file, and a whole
// chromosome must hold as many records as its index says.
#ifndef POOLEDHAP_VCF_READER_STATE_H
#define POOLEDHAP_VCF_READER_STATE_H

#include <deque>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "vcf.h"

#include "vcf.h"

// from_rd_ad: FORMAT/RD the reference reads, FORMAT/AD (Number=1) the alternate.
enum vcf_source { from_ad, from_rd_ad, from_af, from_freq };

// What the reader gives back, in file order: a site, or a note (-1, -2).
struct vcf_event {
  int status;
  genome_site site;
  std::string message;
};

// A region as numbers: the header's contig, 0-based first and last base.
struct vcf_region {
  int rid = -1;
  std::string chrom;
  hts_pos_t from = 0, to = HTS_POS_MAX;
  int whole = 0;  // the whole chromosome: its record count is checked
  std::string text;  // as given, for messages
};

struct vcf_reader {
  std::string path, shown;  // shown: the path escaped, for messages
  htsFile *fp = nullptr;
  bcf_hdr_t *hdr = nullptr;
  bcf1_t *rec = nullptr;
  hts_idx_t *idx = nullptr;  // BCF with --region
  tbx_t *tbx = nullptr;      // VCF.gz with --region
  hts_itr_t *itr = nullptr;
  std::vector<vcf_region> regions;
  std::size_t at = 0;  // the region being read
  vcf_region region;   // regions[at]
  std::string index_path;
  long long region_records = 0;  // records read through the region's iterator
  int new_run = 0;               // the next site is the first of another region
  std::vector<std::string> filters;
  site_filter filter;
  int has_dp = 0;  // FORMAT/DP gives the read depths beside AF or FREQ
  int reads_from_frequency = 0;  // AF or FREQ beside DP read as the reads they fix
  kstring_t line = {0, 0, nullptr};
  // A text file's bytes after the header, read a block at a time, so that a
  // last line without its line end (a file cut short) is seen.
  std::vector<char> text;
  std::size_t text_at = 0, text_end = 0;
  int hrecs = 0;                       // header lines known so far
  std::vector<std::string> warnings;   // not yet given out
  std::string line_fault;  // why the last line read is no record; empty: it may be one
  std::string raw;  // the text of the last record of a text file, before parsing
  vcf_source source = from_ad;
  int32_t *dp = nullptr;  // FORMAT/DP beside a frequency, or FORMAT/RD
  int n_dp = 0;
  int freq_is_text = 0;
  std::vector<int> column;  // file column of each pool
  std::vector<int> size;    // individuals of each pool
  int32_t *ints = nullptr;
  int n_ints = 0;
  float *floats = nullptr;
  int n_floats = 0;
  char **texts = nullptr;
  int n_texts = 0;
  input_tally tally;
  long long skipped_since_site = 0;
  std::string last_site;  // CHR:POS of the last record read, for messages
  int last_rid = -1;
  hts_pos_t last_pos = -1;
  std::set<int> finished;  // chromosomes whose block has ended
  // The records at the current position: how many, of which kinds, and the
  // site of the first when it is a usable SNP.
  site_group group;  // the records at the last position
  std::deque<vcf_event> ready;
  int ended = 0;
};


namespace vcf_parts {

const double missing_value = std::numeric_limits<double>::quiet_NaN();

// A name as escape_name shows it, with a byte-order mark written out: one
// at the start of a region or a chromosome's name is invisible on a
// terminal and makes a message about it read as nonsense.
inline std::string visible_name(const std::string &text) {
  std::string shown = escape_name(text);
  for (std::size_t at; (at = shown.find("\xEF\xBB\xBF")) != std::string::npos;)
    shown.replace(at, 3, "\\xef\\xbb\\xbf");
  return shown;
}

// Places for messages: the file and record (and line of a text file), the
// site last read, a sample's name escaped.
std::string record_place(const vcf_reader &r);
std::string site_place(const vcf_reader &r);
std::string after_place(const vcf_reader &r);
std::string sample_name(const vcf_reader &r, int column);

// The parts of text between separators (one part when there is none).
std::vector<std::string> split_at(const std::string &text, char separator);

// The field the values come from, chosen from the header's FORMAT lines.
int choose_field(vcf_reader &r, std::string &message);
// The pools' values of the record in r.rec (fill_from_ad for from_ad and
// from_rd_ad); 0 with a message when the
// record cannot be used.
int fill_from_ad(vcf_reader &r, genome_site &site, std::string &message);
int fill_from_frequency(vcf_reader &r, genome_site &site, std::string &message);

// The regions of --region as numbers, their index, and the first region's
// iterator.
int open_regions(vcf_reader &r, const std::vector<std::string> &texts, std::string &message);
// An iterator over the region regions[k]; 0 with a message when the index
// cannot give one.
int start_region(vcf_reader &r, std::size_t k, std::string &message);
// After the last record of a whole chromosome: as many records as the
// index counted there, or the index is not this file's.
int region_count_matches(vcf_reader &r, std::string &message);

}  // namespace vcf_parts

#endif
