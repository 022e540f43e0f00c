// VCF, VCF.gz and BCF through htslib, a few records in memory at a time.
//
// Rules the reader keeps, so that no window is cut from data that cannot be
// right: each chromosome comes as one block, positions ascend within it,
// and the records at a position that more than one record holds (a split
// multi-allelic site, a repeated line) are all passed over and counted. A
// region is read through an index no older than the file, and a whole
// chromosome must hold as many records as its index says.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/kseq.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "vcf.h"

enum vcf_source { from_ad, from_af, from_freq };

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
  kstring_t line = {0, 0, nullptr};
  std::string raw;  // the text of the last record of a text file, before parsing
  vcf_source source = from_ad;
  int32_t *dp = nullptr;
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
  vcf_tally tally;
  long long skipped_since_site = 0;
  std::string last_site;  // CHR:POS of the last record read, for messages
  int last_rid = -1;
  hts_pos_t last_pos = -1;
  std::set<int> finished;  // chromosomes whose block has ended
  // The records at the current position: how many, of which kinds, and the
  // site of the first when it is a usable SNP.
  int group_records = 0;
  long long group_multiallelic = 0, group_not_snp = 0;
  int group_has_site = 0;
  genome_site group_site;
  std::deque<vcf_event> ready;
  int ended = 0;
};

namespace {

const double missing_value = std::numeric_limits<double>::quiet_NaN();

int format_type(const bcf_hdr_t *hdr, const char *tag) {
  int id = bcf_hdr_id2int(hdr, BCF_DT_ID, tag);
  if (id < 0 || !bcf_hdr_idinfo_exists(hdr, BCF_HL_FMT, id)) return -1;
  return bcf_hdr_id2type(hdr, BCF_HL_FMT, id);
}

const char *type_name(int type) {
  return type == BCF_HT_INT ? "Integer" : type == BCF_HT_REAL ? "Float"
                                      : type == BCF_HT_STR ? "String" : "Flag";
}

int is_base(const char *allele) {
  if (allele[0] == '\0' || allele[1] != '\0') return 0;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(allele[0])));
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// A float as the shortest decimal that reads back to it, then as a double:
// an AF of 0.29 counts as the 0.29 a folder holds, not as float(0.29).
double float_as_written(float f) {
  char text[32];
  for (int digits = 1; digits <= 9; digits++) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
    if (std::strtof(text, nullptr) == f) return std::strtod(text, nullptr);
  }
  return static_cast<double>(f);
}

// "." (missing), or a decimal number, with a per cent sign when allowed.
int is_frequency_text(std::string text, int percent) {
  if (text == ".") return 1;
  if (percent && !text.empty() && text.back() == '%') text.pop_back();
  return is_decimal_number(text);
}

// "45.5%", "0.455" or "." (missing) as a fraction; 0 when it is none.
int parse_freq_text(const char *text, double &x) {
  if (text == nullptr || std::strcmp(text, ".") == 0 || text[0] == '\0') {
    x = missing_value;
    return 1;
  }
  if (!is_frequency_text(text, 1)) return 0;
  double v = std::strtod(text, nullptr);
  if (text[std::strlen(text) - 1] == '%') v = v / 100.0;
  x = v;
  return 1;
}

std::string record_place(const vcf_reader &r) {
  std::string place = r.shown + ": record " + std::to_string(r.tally.records);
  if (r.itr == nullptr && r.fp->format.format == vcf && r.fp->lineno > 0)
    place += " (line " + std::to_string(r.fp->lineno) + ")";
  return place;
}

std::string site_place(const vcf_reader &r) { return record_place(r) + " at " + r.last_site; }

std::string after_place(const vcf_reader &r) {
  return record_place(r) + " (after " + (r.last_site.empty() ? "the header" : r.last_site) + ")";
}

std::string sample_name(const vcf_reader &r, int column) {
  return escape_name(r.hdr->samples[column]);
}

// The next record: from the file, or from the region's iterator. A text
// record is kept as read, so that its values can be checked as written.
int read_record(vcf_reader &r) {
  int status;
  if (r.itr == nullptr && r.fp->format.format != vcf) return bcf_read(r.fp, r.hdr, r.rec);
  if (r.itr != nullptr && r.tbx == nullptr) return bcf_itr_next(r.fp, r.itr, r.rec);
  status = r.itr == nullptr ? hts_getline(r.fp, KS_SEP_LINE, &r.line)
                            : tbx_itr_next(r.fp, r.tbx, r.itr, &r.line);
  if (status < 0) return status;
  r.raw.assign(r.line.s, r.line.l);
  return vcf_parse1(&r.line, r.hdr, r.rec) < 0 ? -2 : 0;
}

// A failed read of a text record leaves the stream at the next line; in a
// binary or damaged compressed stream nothing after it can be trusted.
int can_go_on(const vcf_reader &r) {
  if (r.fp->format.format != vcf) return 0;
  if (r.fp->format.compression != no_compression && r.fp->fp.bgzf->errcode != 0) return 0;
  return 1;
}

std::vector<std::string> split_at(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The first value of `tag` of every sample in the text of the record, as
// written ("." where a sample has none); empty when the record is not text
// or has no such field.
std::vector<std::string> written_values(const vcf_reader &r, const char *tag) {
  std::vector<std::string> values;
  if (r.raw.empty()) return values;
  std::vector<std::string> columns = split_at(r.raw, '\t');
  if (columns.size() < 9) return values;
  std::vector<std::string> keys = split_at(columns[8], ':');
  std::size_t at = 0;
  while (at < keys.size() && keys[at] != tag) at++;
  if (at == keys.size()) return values;
  for (std::size_t col = 9; col < columns.size(); col++) {
    std::vector<std::string> fields = split_at(columns[col], ':');
    values.push_back(at < fields.size() ? split_at(fields[at], ',')[0] : ".");
  }
  return values;
}

int fill_from_ad(vcf_reader &r, genome_site &site, std::string &message) {
  int n = bcf_get_format_int32(r.hdr, r.rec, "AD", &r.ints, &r.n_ints);
  int samples = bcf_hdr_nsamples(r.hdr);
  if (n < 0) return message = site_place(r) + ": no FORMAT/AD", 0;
  int per = n / samples;
  site.depth.assign(r.column.size(), missing_value);
  for (std::size_t i = 0; i < r.column.size(); i++) {
    const int32_t *ad = r.ints + static_cast<std::size_t>(r.column[i]) * per;
    // "." (or ".,.") is a pool without reads; "5" where two are due is no AD.
    int32_t ref = ad[0], alt = per > 1 ? ad[1] : bcf_int32_vector_end;
    if (ref == bcf_int32_missing || ref == bcf_int32_vector_end || alt == bcf_int32_missing) {
      site.count[i] = missing_value;
      continue;
    }
    if (alt == bcf_int32_vector_end)
      return message = site_place(r) + ": sample " + sample_name(r, r.column[i]) +
                       ": FORMAT/AD has fewer than 2 values", 0;
    if (ref < 0 || alt < 0)
      return message = site_place(r) + ": sample " + sample_name(r, r.column[i]) +
                       ": FORMAT/AD is negative", 0;
    double depth = static_cast<double>(ref) + static_cast<double>(alt);
    site.depth[i] = depth;
    site.count[i] = depth > 0.0 ? (2.0 * r.size[i] * alt) / depth : missing_value;
  }
  return 1;
}

int fill_from_frequency(vcf_reader &r, genome_site &site, std::string &message) {
  const char *tag = r.source == from_af ? "AF" : "FREQ";
  int samples = bcf_hdr_nsamples(r.hdr);
  int n = r.freq_is_text ? bcf_get_format_string(r.hdr, r.rec, tag, &r.texts, &r.n_texts)
                         : bcf_get_format_float(r.hdr, r.rec, tag, &r.floats, &r.n_floats);
  if (n < 0) return message = site_place(r) + ": no FORMAT/" + tag, 0;
  int per = r.freq_is_text ? 0 : n / samples;
  if (!r.freq_is_text && per < 1) return message = site_place(r) + ": FORMAT/" + tag + " is empty", 0;
  // htslib reads hexadecimal and words (nan, inf) as floats: the text
  // decides what was written.
  std::vector<std::string> written = r.freq_is_text ? std::vector<std::string>()
                                                    : written_values(r, tag);
  site.depth.clear();
  int dp_per = 0;
  if (r.has_dp) {
    site.depth.assign(r.column.size(), missing_value);
    int got = bcf_get_format_int32(r.hdr, r.rec, "DP", &r.dp, &r.n_dp);
    dp_per = got > 0 ? got / samples : 0;  // no DP in the record: depths not known
  }
  for (std::size_t i = 0; i < r.column.size(); i++) {
    int s = r.column[i];
    double x;
    if (r.freq_is_text) {
      if (!parse_freq_text(r.texts[s], x))
        return message = site_place(r) + ": sample " + sample_name(r, s) + ": FORMAT/" + tag +
                         " '" + escape_name(r.texts[s]) + "' is not a frequency", 0;
    } else {
      float f = r.floats[static_cast<std::size_t>(s) * per];
      int is_missing = bcf_float_is_missing(f) || bcf_float_is_vector_end(f);
      if (static_cast<std::size_t>(s) < written.size() && !is_frequency_text(written[s], 0))
        return message = site_place(r) + ": sample " + sample_name(r, s) + ": FORMAT/" + tag +
                         " '" + escape_name(written[s]) + "' is not a decimal frequency", 0;
      if (!is_missing && std::isnan(f))
        return message = site_place(r) + ": sample " + sample_name(r, s) + ": FORMAT/" + tag +
                         " is not a number (write . for a missing value)", 0;
      x = is_missing ? missing_value : float_as_written(f);
    }
    if (dp_per > 0) {
      int32_t d = r.dp[static_cast<std::size_t>(s) * dp_per];
      if (d != bcf_int32_missing && d != bcf_int32_vector_end) {
        if (d < 0)
          return message = site_place(r) + ": sample " + sample_name(r, s) +
                           ": FORMAT/DP is negative", 0;
        site.depth[i] = d;
        if (d == 0) x = missing_value;  // a frequency of no reads
      }
    }
    if (x != x) {
      site.count[i] = missing_value;
      if (!site.depth.empty()) site.depth[i] = missing_value;
      continue;
    }
    if (!(x >= 0.0 && x <= 1.0))
      return message = site_place(r) + ": sample " + sample_name(r, s) + ": FORMAT/" + tag +
                       " is not a frequency between 0 and 1", 0;
    site.count[i] = 2.0 * (static_cast<double>(r.size[i]) * x);
  }
  return 1;
}

// A whole number of 1 to HTS_POS_MAX, digits only.
int parse_position(const std::string &text, hts_pos_t &value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || v < 1 || v > HTS_POS_MAX) return 0;
  value = v;
  return 1;
}

// The contig's length from the header, or 0 when it gives none.
hts_pos_t contig_length(const bcf_hdr_t *hdr, int rid) {
  const bcf_idinfo_t *info = hdr->id[BCF_DT_CTG][rid].val;
  return info != nullptr ? static_cast<hts_pos_t>(info->info[0]) : 0;
}

// CHR, CHR:FROM, CHR:FROM- or CHR:FROM-TO, read here rather than by htslib,
// which reads past the end of a number too long for it: the chromosome one
// of the header's (a name with a colon in it taken whole), positions from 1
// and FROM within the chromosome's length when the header gives it.
int parse_region(vcf_reader &r, const std::string &text, vcf_region &region, std::string &message) {
  std::string shown = "--region '" + escape_name(text) + "'";
  std::string chrom = text, from, to;
  int ranged = 0;
  if (bcf_hdr_name2id(r.hdr, text.c_str()) < 0) {
    std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      chrom = text.substr(0, colon);
      std::string span = text.substr(colon + 1);
      std::size_t dash = span.find('-');
      from = span.substr(0, dash);
      if (dash != std::string::npos) to = span.substr(dash + 1);
      ranged = 1;
    }
  }
  if (chrom.empty())
    return message = shown + ": no chromosome (CHR, CHR:FROM or CHR:FROM-TO)", 0;
  region.chrom = chrom;
  region.rid = bcf_hdr_name2id(r.hdr, chrom.c_str());
  if (region.rid < 0)
    return message = shown + ": chromosome " + escape_name(chrom) + " is not in the header of " +
                     r.shown, 0;
  region.whole = !ranged;
  if (!ranged) return 1;
  hts_pos_t a, b = HTS_POS_MAX;
  if (!parse_position(from, a) || (!to.empty() && !parse_position(to, b)))
    return message = shown + ": FROM and TO must be whole numbers from 1 to " +
                     std::to_string(static_cast<long long>(HTS_POS_MAX)) +
                     " (CHR:FROM or CHR:FROM-TO)", 0;
  if (a > b) return message = shown + ": FROM is after TO", 0;
  hts_pos_t length = contig_length(r.hdr, region.rid);
  if (length > 0 && a > length)
    return message = shown + ": " + escape_name(chrom) + " has " + std::to_string(length) +
                     " bases (the header of " + r.shown + " says so)", 0;
  region.from = a - 1;
  region.to = b;  // 0-based, end exclusive
  region.whole = a == 1 && b == HTS_POS_MAX;
  return 1;
}

int modified_before(const struct stat &a, const struct stat &b) {
  return a.st_mtim.tv_sec < b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// The index beside the file (X.tbi, then X.csi, for a VCF.gz; X.csi for a
// BCF), which must have been written after the file: an older one describes
// another file, and reading through it would miss or repeat records.
int find_index(vcf_reader &r, std::string &message) {
  int is_bcf = r.fp->format.format == bcf;
  struct stat data, index;
  if (stat(r.path.c_str(), &data) != 0)
    return message = "--region needs an index, and " + r.shown +
                     " cannot have one: it is no file", 0;
  for (const char *suffix : {".tbi", ".csi"}) {
    if (is_bcf && std::strcmp(suffix, ".tbi") == 0) continue;
    std::string candidate = r.path + suffix;
    if (stat(candidate.c_str(), &index) != 0) continue;
    if (modified_before(index, data))
      return message = "--region: the index " + escape_name(candidate) + " is older than " +
                       r.shown + ", so it may describe another file: index it again", 0;
    r.index_path = candidate;
    return 1;
  }
  message = "--region needs an index of " + r.shown + " (" + r.shown + ".csi" +
            (is_bcf ? "" : " or " + r.shown + ".tbi") + "), and there is none";
  return 0;
}

// Every chromosome a tabix index names must be one of the header's.
int index_names_match(vcf_reader &r, std::string &message) {
  int n = 0;
  const char **names = tbx_seqnames(r.tbx, &n);
  if (names == nullptr) return 1;
  for (int k = 0; k < n; k++)
    if (bcf_hdr_name2id(r.hdr, names[k]) < 0 && r.hdr->n[BCF_DT_CTG] > 0) {
      message = "--region: the index " + escape_name(r.index_path) + " names chromosome " +
                escape_name(names[k]) + ", which the header of " + r.shown +
                " does not: it is the index of another file";
      std::free(names);
      return 0;
    }
  std::free(names);
  return 1;
}

// An iterator over the region regions[k]; 0 with a message when the index
// cannot give one.
int start_region(vcf_reader &r, std::size_t k, std::string &message) {
  if (r.itr != nullptr) hts_itr_destroy(r.itr);
  r.itr = nullptr;
  r.at = k;
  r.region = r.regions[k];
  r.region_records = 0;
  if (r.idx != nullptr) {
    r.itr = bcf_itr_queryi(r.idx, r.region.rid, r.region.from, r.region.to);
  } else {
    int tid = tbx_name2id(r.tbx, r.region.chrom.c_str());
    // A chromosome the index does not name has no records.
    r.itr = tbx_itr_queryi(r.tbx, tid >= 0 ? tid : HTS_IDX_NONE, r.region.from, r.region.to);
  }
  if (r.itr == nullptr)
    return message = r.shown + ": the region " + escape_name(r.region.chrom) +
                     " cannot be read through the index " + escape_name(r.index_path), 0;
  return 1;
}

std::string region_text(const vcf_region &g) {
  return escape_name(g.chrom) + ":" + std::to_string(static_cast<long long>(g.from + 1)) + "-" +
         (g.to == HTS_POS_MAX ? std::string() : std::to_string(static_cast<long long>(g.to)));
}

// The regions in the header's order of chromosomes and by position; two
// that overlap would give their common records twice.
int order_regions(vcf_reader &r, std::string &message) {
  auto before = [](const vcf_region &a, const vcf_region &b) {
    return a.rid != b.rid ? a.rid < b.rid : a.from < b.from;
  };
  std::stable_sort(r.regions.begin(), r.regions.end(), before);
  for (std::size_t k = 1; k < r.regions.size(); k++) {
    const vcf_region &a = r.regions[k - 1], &b = r.regions[k];
    if (a.rid == b.rid && b.from < a.to)
      return message = "--region: " + region_text(a) + " and " + region_text(b) +
                       " overlap; each record is read once", 0;
  }
  return 1;
}

int open_regions(vcf_reader &r, const std::vector<std::string> &texts, std::string &message) {
  if (r.fp->format.format != bcf && r.fp->format.compression != bgzf)
    return message = "--region needs an index, and " + r.shown +
                     " cannot have one: it is not compressed with bgzip", 0;
  for (const std::string &text : texts) {
    vcf_region region;
    if (!parse_region(r, text, region, message)) return 0;
    r.regions.push_back(region);
  }
  if (!order_regions(r, message) || !find_index(r, message)) return 0;
  const char *path = r.path.c_str(), *index = r.index_path.c_str();
  if (r.fp->format.format == bcf) {
    r.idx = bcf_index_load3(path, index, HTS_IDX_SILENT_FAIL);
  } else {
    r.tbx = tbx_index_load3(path, index, HTS_IDX_SILENT_FAIL);
    if (r.tbx != nullptr && !index_names_match(r, message)) return 0;
  }
  if (r.idx == nullptr && r.tbx == nullptr)
    return message = "--region: the index " + escape_name(r.index_path) + " of " + r.shown +
                     " cannot be read", 0;
  return start_region(r, 0, message);
}

// After the last record of a whole chromosome: as many records as the
// index counted there, or the index is not this file's.
int region_count_matches(vcf_reader &r, std::string &message) {
  if (r.itr == nullptr || !r.region.whole) return 1;
  hts_idx_t *idx = r.idx != nullptr ? r.idx : r.tbx->idx;
  int tid = r.idx != nullptr ? r.region.rid : tbx_name2id(r.tbx, r.region.chrom.c_str());
  uint64_t mapped = 0, unmapped = 0;
  if (tid < 0) mapped = 0;
  else if (hts_idx_get_stat(idx, tid, &mapped, &unmapped) != 0) return 1;  // no counts kept
  if (static_cast<long long>(mapped) == r.region_records) return 1;
  message = r.shown + ": the index " + escape_name(r.index_path) + " counts " +
            std::to_string(static_cast<unsigned long long>(mapped)) + " records on " +
            escape_name(r.region.chrom) + ", but " + std::to_string(r.region_records) +
            " were read through it: it is the index of another file; index it again";
  return 0;
}

int choose_field(vcf_reader &r, std::string &message) {
  int ad = format_type(r.hdr, "AD"), af = format_type(r.hdr, "AF");
  int freq = format_type(r.hdr, "FREQ"), dp = format_type(r.hdr, "DP");
  if (ad >= 0) {
    r.source = from_ad;
    if (ad != BCF_HT_INT)
      return message = r.shown + ": the header declares FORMAT/AD of Type=" + type_name(ad) +
                       "; read depths are Type=Integer", 0;
    return 1;
  }
  if (dp >= 0 && dp != BCF_HT_INT)
    return message = r.shown + ": the header declares FORMAT/DP of Type=" + type_name(dp) +
                     "; read depths are Type=Integer", 0;
  r.has_dp = dp >= 0;
  if (af < 0 && freq < 0)
    return message = r.shown + ": the header declares none of FORMAT/AD, FORMAT/AF and "
                               "FORMAT/FREQ", 0;
  r.source = af >= 0 ? from_af : from_freq;
  int type = af >= 0 ? af : freq;
  if (type != BCF_HT_REAL && type != BCF_HT_STR)
    return message = r.shown + ": the header declares FORMAT/" + (af >= 0 ? "AF" : "FREQ") +
                     " of Type=" + type_name(type) +
                     "; a frequency is Type=Float or Type=String", 0;
  r.freq_is_text = type == BCF_HT_STR;
  if (r.filter.bounds_depth() && !r.has_dp)
    return message = "--min-depth and --max-depth need read depths, and " + r.shown +
                     " has none (FORMAT/AD, or FORMAT/DP beside FORMAT/" +
                     (af >= 0 ? "AF" : "FREQ") + ")", 0;
  return 1;
}

// Every FILTER of --apply-filters is one the header declares ("." aside).
int check_filters(vcf_reader &r, std::string &message) {
  for (const std::string &f : r.filters)
    if (f != "." && bcf_hdr_id2int(r.hdr, BCF_DT_ID, f.c_str()) < 0)
      return message = "--apply-filters: " + escape_name(f) + " is not a FILTER of the header of " +
                       r.shown, 0;
  return 1;
}

int passes_filters(vcf_reader &r) {
  if (r.filters.empty()) return 1;
  for (const std::string &f : r.filters)
    if (bcf_has_filter(r.hdr, r.rec, const_cast<char *>(f.c_str())) == 1) return 1;
  return 0;
}

int choose_pools(vcf_reader &r, const std::vector<std::string> &samples, int exclude,
                 const std::map<std::string, int> &sizes, const std::string &sizes_path,
                 pool_set &pools, std::string &message) {
  int total = bcf_hdr_nsamples(r.hdr);
  pools = pool_set();
  std::vector<std::string> names = exclude ? std::vector<std::string>() : samples;
  std::set<std::string> left_out;
  for (const std::string &name : exclude ? samples : std::vector<std::string>()) {
    if (bcf_hdr_id2int(r.hdr, BCF_DT_SAMPLE, name.c_str()) < 0)
      return message = "sample " + escape_name(name) + " is not in " + r.shown, 0;
    left_out.insert(name);
  }
  if (names.empty())
    for (int s = 0; s < total; s++)
      if (!left_out.count(r.hdr->samples[s])) names.push_back(r.hdr->samples[s]);
  std::set<int> taken;
  for (const std::string &name : names) {
    int s = bcf_hdr_id2int(r.hdr, BCF_DT_SAMPLE, name.c_str());
    if (s < 0) return message = "sample " + escape_name(name) + " is not in " + r.shown, 0;
    if (!taken.insert(s).second)
      return message = "sample " + escape_name(name) + " is named twice", 0;
    auto known = sizes.find(name);
    if (known == sizes.end())
      return message = "sample " + escape_name(name) + " of " + r.shown + " is not in " +
                       escape_name(sizes_path), 0;
    r.column.push_back(s);
    r.size.push_back(known->second);
    pools.names.push_back(name);
    pools.size.push_back(known->second);
  }
  return 1;
}

void push_event(vcf_reader &r, int status, const std::string &message) {
  vcf_event e;
  e.status = status;
  e.message = message;
  r.ready.push_back(std::move(e));
}

// The records at one position are done: a lone SNP becomes a site; records
// that share their position are all passed over.
void close_group(vcf_reader &r) {
  if (r.group_records == 1) {
    r.tally.multiallelic += r.group_multiallelic;
    r.tally.not_snp += r.group_not_snp;
    if (r.group_has_site && !filter_site(r.group_site, r.size, r.filter)) {
      r.tally.rare++;
      r.skipped_since_site++;
    } else if (r.group_has_site) {
      vcf_event e;
      e.status = 1;
      e.site = std::move(r.group_site);
      e.site.skipped_before = r.skipped_since_site;
      e.site.new_run = r.new_run;
      r.new_run = 0;
      r.skipped_since_site = 0;
      r.tally.sites++;
      r.ready.push_back(std::move(e));
    } else {
      r.skipped_since_site++;
    }
  } else if (r.group_records > 1) {
    r.tally.shared += r.group_records;
    r.skipped_since_site += r.group_records;
  }
  r.group_records = 0;
  r.group_multiallelic = r.group_not_snp = 0;
  r.group_has_site = 0;
}

// A record that ends the reading: what came before it is given first.
void stop_reading(vcf_reader &r, const std::string &message) {
  close_group(r);
  push_event(r, -2, message);
  r.ended = 1;
}

// A record that cannot be used: no window spans it.
void refuse_record(vcf_reader &r, const std::string &message) {
  r.tally.bad++;
  close_group(r);
  push_event(r, -1, message);
}

// Reads one record and files what it gives.
void read_one(vcf_reader &r) {
  int status = read_record(r);
  if (status == -1) {
    close_group(r);  // no window spans two regions
    std::string message;
    int more = r.at + 1 < r.regions.size();
    if (!region_count_matches(r, message) || (more && !start_region(r, r.at + 1, message))) {
      push_event(r, -2, message);
      r.ended = 1;
    } else if (more) {
      r.new_run = 1;
      r.skipped_since_site = 0;
    } else {
      r.ended = 1;
    }
    return;
  }
  // A record that starts before the region (an indel reaching into it)
  // belongs to no region read.
  if (r.itr != nullptr && status == 0 && r.rec->errcode == 0 && r.rec->pos < r.region.from) return;
  r.tally.records++;
  r.region_records++;
  // A contig the header does not declare is taken from the record.
  int errors = r.rec->errcode & ~BCF_ERR_CTG_UNDEF;
  if (status < -1 || errors != 0) {
    r.tally.bad++;
    if (can_go_on(r) && status >= -2) {
      close_group(r);
      push_event(r, -1, after_place(r) + ": cannot be read");
    } else {
      stop_reading(r, after_place(r) + ": cannot be read; the file is damaged or cut short, "
                                       "nothing after it is read");
    }
    return;
  }
  bcf_unpack(r.rec, BCF_UN_STR);
  if (r.rec->pos < 0) return refuse_record(r, after_place(r) + ": POS is not a position");
  std::string chrom = bcf_hdr_id2name(r.hdr, r.rec->rid);
  if (r.rec->rid != r.last_rid && r.finished.count(r.rec->rid)) {
    r.tally.bad++;
    return stop_reading(r, after_place(r) + ": chromosome " + escape_name(chrom) +
                               " comes again after another; windows need each chromosome in "
                               "one block (a sorted file), nothing after it is read");
  }
  if (r.rec->rid == r.last_rid && r.rec->pos < r.last_pos)
    return refuse_record(r, after_place(r) + ": position " + std::to_string(r.rec->pos + 1) +
                                " is out of order; windows need a sorted file");
  if (r.rec->rid != r.last_rid || r.rec->pos != r.last_pos) {
    close_group(r);
    if (r.last_rid >= 0 && r.rec->rid != r.last_rid) r.finished.insert(r.last_rid);
  }
  r.last_rid = r.rec->rid;
  r.last_pos = r.rec->pos;
  r.last_site = escape_name(chrom) + ":" + std::to_string(r.rec->pos + 1);
  bcf_unpack(r.rec, BCF_UN_FLT);
  if (!passes_filters(r)) {  // as if it were not in the file
    r.tally.filtered++;
    r.skipped_since_site++;
    return;
  }
  r.group_records++;
  if (r.rec->n_allele > 2) {
    r.group_multiallelic++;
    return;
  }
  if (r.rec->n_allele < 2 || !is_base(r.rec->d.allele[0]) || !is_base(r.rec->d.allele[1])) {
    r.group_not_snp++;
    return;
  }
  if (r.group_records > 1) return;  // shared: its values are never used
  genome_site &site = r.group_site;
  site = genome_site();
  site.marker.chrom = chrom;
  site.marker.pos = r.rec->pos + 1;
  site.marker.id = std::strcmp(r.rec->d.id, ".") == 0 ? chrom + ":" + std::to_string(r.rec->pos + 1)
                                                      : r.rec->d.id;
  site.marker.ref = r.rec->d.allele[0];
  site.marker.alt = r.rec->d.allele[1];
  site.count.assign(r.column.size(), missing_value);
  std::string message;
  int ok = r.source == from_ad ? fill_from_ad(r, site, message)
                               : fill_from_frequency(r, site, message);
  if (!ok) {
    r.group_records--;
    return refuse_record(r, message);
  }
  r.group_has_site = 1;
}

vcf_reader *open_reader(const std::string &path, const vcf_selection &selection,
                        const std::map<std::string, int> &sizes, const std::string &sizes_path,
                        pool_set &pools, std::string &message, error_kind &kind) {
  hts_set_log_level(HTS_LOG_OFF);  // the reader's own messages name file and record
  vcf_reader *r = new vcf_reader;
  r->path = path;
  r->shown = path == "-" ? "standard input" : escape_name(path);
  errno = 0;
  r->fp = hts_open(path.c_str(), "r");
  int ok = 1;
  kind = error_kind::malformed;
  if (r->fp == nullptr) {
    message = "cannot open " + r->shown + ": " + std::strerror(errno != 0 ? errno : EIO);
    kind = error_kind::cannot_open;
    ok = 0;
  } else if (r->fp->format.category != variant_data) {
    message = r->shown + " is not a VCF or BCF file";
    ok = 0;
  } else if ((r->hdr = bcf_hdr_read(r->fp)) == nullptr) {
    message = r->shown + ": the header cannot be read";
    ok = 0;
  }
  if (ok) kind = error_kind::refused;
  r->filters = selection.filters;
  r->filter = selection.filter;
  ok = ok && choose_field(*r, message) && check_filters(*r, message) &&
       choose_pools(*r, selection.samples, selection.exclude_samples, sizes, sizes_path, pools,
                    message) &&
       (selection.regions.empty() || open_regions(*r, selection.regions, message));
  if (ok) r->rec = bcf_init();
  if (!ok) {
    close_vcf(r);
    return nullptr;
  }
  return r;
}

}  // namespace

vcf_reader *open_vcf(const std::string &path, const vcf_selection &selection,
                     const std::map<std::string, int> &sizes, const std::string &sizes_path,
                     pool_set &pools) {
  std::string message;
  error_kind kind = error_kind::refused;
  vcf_reader *reader = open_reader(path, selection, sizes, sizes_path, pools, message, kind);
  if (reader == nullptr) throw run_error(kind, message);
  return reader;
}

int next_vcf_site(vcf_reader *r, genome_site &site, std::string &message) {
  while (r->ready.empty() && !r->ended) read_one(*r);
  if (r->ready.empty()) return 0;
  vcf_event &e = r->ready.front();
  int status = e.status;
  if (status == 1) site = std::move(e.site);
  else message = e.message;
  r->ready.pop_front();
  return status;
}

const char *vcf_field(const vcf_reader *r) {
  return r->source == from_ad ? "AD" : r->source == from_af ? "AF" : "FREQ";
}

const vcf_tally &vcf_counts(const vcf_reader *r) { return r->tally; }

void close_vcf(vcf_reader *r) {
  if (r == nullptr) return;
  if (r->itr != nullptr) hts_itr_destroy(r->itr);
  if (r->idx != nullptr) hts_idx_destroy(r->idx);
  if (r->tbx != nullptr) tbx_destroy(r->tbx);
  if (r->rec != nullptr) bcf_destroy(r->rec);
  if (r->hdr != nullptr) bcf_hdr_destroy(r->hdr);
  if (r->fp != nullptr) hts_close(r->fp);
  std::free(r->line.s);
  std::free(r->ints);
  std::free(r->floats);
  std::free(r->dp);
  if (r->texts != nullptr) std::free(r->texts[0]);
  std::free(r->texts);
  delete r;
}
