// Regions of --region as numbers, and the index they are read through.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <htslib/bgzf.h>

#include "reader_state.h"

namespace vcf_parts {

namespace {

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
  std::string shown = "--region '" + visible_name(text) + "'";
  std::string chrom = text, from, to;
  int ranged = 0;
  if (text.find('\0') != std::string::npos) return message = shown + ": a NUL byte in it", 0;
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
  region.text = text;
  region.rid = bcf_hdr_name2id(r.hdr, chrom.c_str());
  if (region.rid < 0)
    return message = shown + ": chromosome " + visible_name(chrom) + " is not in the header of " +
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
    return message = shown + ": " + visible_name(chrom) + " has " + std::to_string(length) +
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
      return message = "--region: the index " + visible_name(candidate) + " is older than " +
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
      message = "--region: the index " + visible_name(r.index_path) + " names chromosome " +
                visible_name(names[k]) + ", which the header of " + r.shown +
                " does not: it is the index of another file";
      std::free(names);
      return 0;
    }
  std::free(names);
  return 1;
}

}  // namespace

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
    return message = r.shown + ": the region " + visible_name(r.region.chrom) +
                     " cannot be read through the index " + visible_name(r.index_path), 0;
  return 1;
}

namespace {

std::string region_text(const vcf_region &g) {
  return visible_name(g.chrom) + ":" + std::to_string(static_cast<long long>(g.from + 1)) + "-" +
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

// The last position (1-based) the index can hold: htslib's bins reach
// 2^(min_shift + 3 depth) bases, 2^29 for a tabix index, the depth and
// shift a CSI index's header gives for it. A query past it never ends in
// htslib, so no region may start there. 0 when the index cannot say.
hts_pos_t index_reach(const vcf_reader &r) {
  hts_idx_t *idx = r.idx != nullptr ? r.idx : r.tbx->idx;
  if (hts_idx_fmt(idx) != HTS_FMT_CSI) return static_cast<hts_pos_t>(1) << 29;
  BGZF *in = bgzf_open(r.index_path.c_str(), "r");
  if (in == nullptr) return 0;
  unsigned char head[12];
  ssize_t got = bgzf_read(in, head, sizeof head);
  bgzf_close(in);
  if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "CSI\1", 4) != 0) return 0;
  auto word = [&head](int at) {
    return static_cast<int32_t>(static_cast<uint32_t>(head[at]) |
                                static_cast<uint32_t>(head[at + 1]) << 8 |
                                static_cast<uint32_t>(head[at + 2]) << 16 |
                                static_cast<uint32_t>(head[at + 3]) << 24);
  };
  int shift = word(4) + 3 * word(8);
  if (word(4) < 0 || word(8) < 0 || shift > 62) return 0;
  return static_cast<hts_pos_t>(1) << shift;
}

// Every region within what the index can hold: one that starts past it is
// refused, and an end past it is taken as its reach.
int bound_regions(vcf_reader &r, std::string &message) {
  hts_pos_t reach = index_reach(r);
  if (reach <= 0)
    return message = "--region: the index " + visible_name(r.index_path) + " of " + r.shown +
                     " does not say how far it reaches; index it again", 0;
  for (vcf_region &g : r.regions) {
    if (g.from >= reach)
      return message = "--region '" + visible_name(g.text) + "': FROM is beyond " +
                       std::to_string(static_cast<long long>(reach)) +
                       ", the last position the index " + visible_name(r.index_path) +
                       " can hold", 0;
    g.to = std::min(g.to, reach);
  }
  return 1;
}

}  // namespace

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
  errno = 0;
  if (r.fp->format.format == bcf) {
    r.idx = bcf_index_load3(path, index, HTS_IDX_SILENT_FAIL);
  } else {
    r.tbx = tbx_index_load3(path, index, HTS_IDX_SILENT_FAIL);
    if (r.tbx != nullptr && !index_names_match(r, message)) return 0;
  }
  if (r.idx == nullptr && r.tbx == nullptr)
    return message = "--region: the index " + visible_name(r.index_path) + " of " + r.shown +
                     (errno == ENOMEM ? " cannot be read: out of memory" : " cannot be read"), 0;
  return bound_regions(r, message) && start_region(r, 0, message);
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
  message = r.shown + ": the index " + visible_name(r.index_path) + " counts " +
            std::to_string(static_cast<unsigned long long>(mapped)) + " records on " +
            visible_name(r.region.chrom) + ", but " + std::to_string(r.region_records) +
            " were read through it: it is the index of another file; index it again";
  return 0;
}

}  // namespace vcf_parts
