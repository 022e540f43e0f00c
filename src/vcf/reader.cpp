// VCF, VCF.gz and BCF through htslib, one record in memory at a time.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "vcf.h"

enum vcf_source { from_ad, from_af, from_freq };

struct vcf_reader {
  std::string path;
  htsFile *fp = nullptr;
  bcf_hdr_t *hdr = nullptr;
  bcf1_t *rec = nullptr;
  hts_idx_t *idx = nullptr;  // BCF with --region
  tbx_t *tbx = nullptr;      // VCF.gz with --region
  hts_itr_t *itr = nullptr;
  kstring_t line = {0, 0, nullptr};
  vcf_source source = from_ad;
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
};

namespace {

const double missing_value = std::numeric_limits<double>::quiet_NaN();

int has_format(const bcf_hdr_t *hdr, const char *tag) {
  int id = bcf_hdr_id2int(hdr, BCF_DT_ID, tag);
  return id >= 0 && bcf_hdr_idinfo_exists(hdr, BCF_HL_FMT, id);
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

// "45.5%", "0.455" or "." (missing) as a fraction; 0 when it is none.
int parse_freq_text(const char *text, double &x) {
  if (text == nullptr || std::strcmp(text, ".") == 0 || text[0] == '\0') {
    x = missing_value;
    return 1;
  }
  char *end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text) return 0;
  if (*end == '%') {
    v = v / 100.0;
    end++;
  }
  if (*end != '\0') return 0;
  x = v;
  return 1;
}

std::string record_place(const vcf_reader &r) {
  std::string place = r.path + ": record " + std::to_string(r.tally.records);
  if (r.itr == nullptr && r.fp->format.format == vcf && r.fp->lineno > 0)
    place += " (line " + std::to_string(r.fp->lineno) + ")";
  return place;
}

std::string site_place(const vcf_reader &r) {
  return record_place(r) + " at " + r.last_site;
}

int read_record(vcf_reader &r) {
  if (r.itr == nullptr) return bcf_read(r.fp, r.hdr, r.rec);
  if (r.tbx == nullptr) return bcf_itr_next(r.fp, r.itr, r.rec);
  int status = tbx_itr_next(r.fp, r.tbx, r.itr, &r.line);
  if (status < 0) return status;
  return vcf_parse1(&r.line, r.hdr, r.rec) < 0 ? -2 : 0;
}

// A failed read of a text record leaves the stream at the next line; in a
// binary or damaged compressed stream nothing after it can be trusted.
int can_go_on(const vcf_reader &r) {
  if (r.fp->format.format != vcf) return 0;
  if (r.fp->format.compression != no_compression && r.fp->fp.bgzf->errcode != 0) return 0;
  return 1;
}

int fill_from_ad(vcf_reader &r, genome_site &site, std::string &message) {
  int n = bcf_get_format_int32(r.hdr, r.rec, "AD", &r.ints, &r.n_ints);
  int samples = bcf_hdr_nsamples(r.hdr);
  if (n < 0) return message = site_place(r) + ": no FORMAT/AD", 0;
  int per = n / samples;
  if (per < 2) return message = site_place(r) + ": FORMAT/AD has fewer than 2 values", 0;
  site.depth.resize(r.column.size());
  for (std::size_t i = 0; i < r.column.size(); i++) {
    const int32_t *ad = r.ints + static_cast<std::size_t>(r.column[i]) * per;
    int32_t ref = ad[0], alt = ad[1];
    if (ref == bcf_int32_missing || ref == bcf_int32_vector_end || alt == bcf_int32_missing ||
        alt == bcf_int32_vector_end) {
      site.count[i] = site.depth[i] = missing_value;
      continue;
    }
    if (ref < 0 || alt < 0)
      return message = site_place(r) + ": sample " + r.hdr->samples[r.column[i]] +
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
  site.depth.clear();
  for (std::size_t i = 0; i < r.column.size(); i++) {
    int s = r.column[i];
    double x;
    if (r.freq_is_text) {
      if (!parse_freq_text(r.texts[s], x))
        return message = site_place(r) + ": sample " + r.hdr->samples[s] + ": FORMAT/" + tag +
                         " '" + r.texts[s] + "' is not a frequency", 0;
    } else {
      float f = r.floats[static_cast<std::size_t>(s) * per];
      x = bcf_float_is_missing(f) || bcf_float_is_vector_end(f) ? missing_value
                                                                : float_as_written(f);
    }
    if (x != x) {
      site.count[i] = missing_value;
      continue;
    }
    if (!(x >= 0.0 && x <= 1.0))
      return message = site_place(r) + ": sample " + r.hdr->samples[s] + ": FORMAT/" + tag +
                       " is not a frequency between 0 and 1", 0;
    site.count[i] = 2.0 * (static_cast<double>(r.size[i]) * x);
  }
  return 1;
}

int open_region(vcf_reader &r, const std::string &region, std::string &message) {
  const char *path = r.path.c_str();
  if (r.fp->format.format == bcf) {
    r.idx = bcf_index_load3(path, nullptr, HTS_IDX_SILENT_FAIL);
    if (r.idx != nullptr) r.itr = bcf_itr_querys(r.idx, r.hdr, region.c_str());
  } else if (r.fp->format.compression == bgzf) {
    r.tbx = tbx_index_load3(path, nullptr, HTS_IDX_SILENT_FAIL);
    if (r.tbx != nullptr) r.itr = tbx_itr_querys(r.tbx, region.c_str());
  } else {
    message = "--region needs an index, and " + r.path +
              " cannot have one: it is not compressed with bgzip";
    return 0;
  }
  if (r.idx == nullptr && r.tbx == nullptr) {
    message = "--region needs an index of " + r.path + " (" + r.path + ".csi" +
              (r.fp->format.format == bcf ? "" : " or " + r.path + ".tbi") +
              "), and there is none";
    return 0;
  }
  if (r.itr == nullptr) {
    message = "--region " + region + ": not a region of " + r.path +
              " (CHR, CHR:FROM or CHR:FROM-TO, with CHR in its index)";
    return 0;
  }
  return 1;
}

int choose_field(vcf_reader &r, std::string &message) {
  if (has_format(r.hdr, "AD")) {
    r.source = from_ad;
  } else if (has_format(r.hdr, "AF")) {
    r.source = from_af;
  } else if (has_format(r.hdr, "FREQ")) {
    r.source = from_freq;
  } else {
    message = r.path + ": the header declares none of FORMAT/AD, FORMAT/AF and FORMAT/FREQ";
    return 0;
  }
  if (r.source != from_ad) {
    const char *tag = r.source == from_af ? "AF" : "FREQ";
    int type = bcf_hdr_id2type(r.hdr, BCF_HL_FMT, bcf_hdr_id2int(r.hdr, BCF_DT_ID, tag));
    r.freq_is_text = type == BCF_HT_STR;
  }
  return 1;
}

int choose_pools(vcf_reader &r, const std::vector<std::string> &samples,
                 const std::map<std::string, int> &sizes, const std::string &sizes_path,
                 pool_set &pools, std::string &message) {
  int total = bcf_hdr_nsamples(r.hdr);
  pools = pool_set();
  std::vector<std::string> names = samples;
  if (names.empty())
    for (int s = 0; s < total; s++) names.push_back(r.hdr->samples[s]);
  for (const std::string &name : names) {
    int s = bcf_hdr_id2int(r.hdr, BCF_DT_SAMPLE, name.c_str());
    if (s < 0) return message = "sample " + name + " is not in " + r.path, 0;
    auto known = sizes.find(name);
    if (known == sizes.end())
      return message = "sample " + name + " of " + r.path + " is not in " + sizes_path, 0;
    r.column.push_back(s);
    r.size.push_back(known->second);
    pools.names.push_back(name);
    pools.size.push_back(known->second);
  }
  return 1;
}

}  // namespace

vcf_reader *open_vcf(const std::string &path, const std::string &region,
                     const std::vector<std::string> &samples,
                     const std::map<std::string, int> &sizes, const std::string &sizes_path,
                     pool_set &pools, std::string &message) {
  hts_set_log_level(HTS_LOG_OFF);  // the reader's own messages name file and record
  vcf_reader *r = new vcf_reader;
  r->path = path;
  errno = 0;
  r->fp = hts_open(path.c_str(), "r");
  int ok = 1;
  if (r->fp == nullptr) {
    message = "cannot open " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
    ok = 0;
  } else if (r->fp->format.category != variant_data) {
    message = path + " is not a VCF or BCF file";
    ok = 0;
  } else if ((r->hdr = bcf_hdr_read(r->fp)) == nullptr) {
    message = path + ": the header cannot be read";
    ok = 0;
  }
  ok = ok && choose_field(*r, message) &&
       choose_pools(*r, samples, sizes, sizes_path, pools, message) &&
       (region.empty() || open_region(*r, region, message));
  if (ok) r->rec = bcf_init();
  if (!ok) {
    close_vcf(r);
    return nullptr;
  }
  return r;
}

int next_vcf_site(vcf_reader *r, genome_site &site, std::string &message) {
  for (;;) {
    int status = read_record(*r);
    if (status == -1) return 0;
    r->tally.records++;
    if (status < -1 || r->rec->errcode != 0) {
      r->tally.bad++;
      int go_on = can_go_on(*r) && status >= -2;
      message = record_place(*r) + " (after " + (r->last_site.empty() ? "the header" : r->last_site) +
                (go_on ? "): cannot be read" : "): cannot be read; the file is damaged or cut short, "
                                               "nothing after it is read");
      return go_on ? -1 : -2;
    }
    bcf_unpack(r->rec, BCF_UN_STR);
    const char *chrom = bcf_hdr_id2name(r->hdr, r->rec->rid);
    if (r->rec->pos < 0) {  // htslib reads a POS that is no number as 0
      r->tally.bad++;
      message = record_place(*r) + " (after " +
                (r->last_site.empty() ? "the header" : r->last_site) + "): POS is not a position";
      return -1;
    }
    if (r->rec->rid == r->last_rid && r->rec->pos < r->last_pos) {
      r->tally.bad++;
      message = record_place(*r) + " (after " + r->last_site + "): position " +
                std::to_string(r->rec->pos + 1) + " is out of order; windows need a sorted file";
      return -1;
    }
    r->last_rid = r->rec->rid;
    r->last_pos = r->rec->pos;
    r->last_site = std::string(chrom) + ":" + std::to_string(r->rec->pos + 1);
    if (r->rec->n_allele > 2) {
      r->tally.multiallelic++;
      r->skipped_since_site++;
      continue;
    }
    if (r->rec->n_allele < 2 || !is_base(r->rec->d.allele[0]) || !is_base(r->rec->d.allele[1])) {
      r->tally.not_snp++;
      r->skipped_since_site++;
      continue;
    }
    site = genome_site();
    site.marker.chrom = chrom;
    site.marker.pos = r->rec->pos + 1;
    site.marker.id = std::strcmp(r->rec->d.id, ".") == 0 ? r->last_site : r->rec->d.id;
    site.marker.ref = r->rec->d.allele[0];
    site.marker.alt = r->rec->d.allele[1];
    site.count.assign(r->column.size(), missing_value);
    int ok = r->source == from_ad ? fill_from_ad(*r, site, message)
                                  : fill_from_frequency(*r, site, message);
    if (!ok) {
      r->tally.bad++;
      return -1;
    }
    site.skipped_before = r->skipped_since_site;
    r->skipped_since_site = 0;
    r->tally.sites++;
    return 1;
  }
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
  if (r->texts != nullptr) std::free(r->texts[0]);
  std::free(r->texts);
  delete r;
}
