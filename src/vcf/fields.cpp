// The values of a record's FORMAT fields: read depths from AD, or a
// frequency from AF or FREQ, with DP as the depths beside a frequency.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reader_state.h"

namespace vcf_parts {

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

namespace {

int format_type(const bcf_hdr_t *hdr, const char *tag) {
  int id = bcf_hdr_id2int(hdr, BCF_DT_ID, tag);
  if (id < 0 || !bcf_hdr_idinfo_exists(hdr, BCF_HL_FMT, id)) return -1;
  return bcf_hdr_id2type(hdr, BCF_HL_FMT, id);
}

// The header declares the field with Number=1: one value a sample.
int format_number_is_one(const bcf_hdr_t *hdr, const char *tag) {
  int id = bcf_hdr_id2int(hdr, BCF_DT_ID, tag);
  return bcf_hdr_id2length(hdr, BCF_HL_FMT, id) == BCF_VL_FIXED &&
         bcf_hdr_id2number(hdr, BCF_HL_FMT, id) == 1;
}

const char *type_name(int type) {
  return type == BCF_HT_INT ? "Integer" : type == BCF_HT_REAL ? "Float"
                                      : type == BCF_HT_STR ? "String" : "Flag";
}

// A float as the shortest decimal that reads back to it (nine digits
// always do).
std::string float_text(float f) {
  char text[32];
  for (int digits = 1; digits < 9; digits++) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
    if (std::strtof(text, nullptr) == f) return text;
  }
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
  return text;
}

// That decimal as a double: an AF of 0.29 counts as the 0.29 a folder
// holds, not as float(0.29).
double float_as_written(float f) { return std::strtod(float_text(f).c_str(), nullptr); }

// Half a unit in the last place of a frequency as written: 0.0005 for
// "0.455", "45.5%" and "4.55e-1".
double half_last_place(std::string text) {
  double scale = 1.0;
  if (!text.empty() && text.back() == '%') {
    text.pop_back();
    scale = 0.01;
  }
  std::size_t e = text.find_first_of("eE");
  int exponent = e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1);
  std::string mantissa = text.substr(0, e);
  std::size_t point = mantissa.find('.');
  int decimals = point == std::string::npos ? 0 : static_cast<int>(mantissa.size() - point - 1);
  return 0.5 * std::pow(10.0, static_cast<double>(exponent - decimals)) * scale;
}

// The ALT reads behind a frequency x written as `text` beside a depth of d
// reads: the whole number a whose share a / d is the only one of d reads
// that the written digits round to; -1 when the digits fix none or more
// than one (then the frequency is taken as it is).
long long reads_behind(double x, const std::string &text, int32_t d) {
  if (d <= 0 || text.empty() || text == ".") return -1;
  double half = half_last_place(text);
  if (!(2.0 * half * static_cast<double>(d) < 1.0)) return -1;
  double a = std::nearbyint(x * static_cast<double>(d));
  if (!(a >= 0.0 && a <= static_cast<double>(d))) return -1;
  // the written digits hold a / d to half their last place (a hair more for
  // the binary form of both)
  if (!(std::fabs(a / static_cast<double>(d) - x) <= half * (1.0 + 1e-9))) return -1;
  return static_cast<long long>(a);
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

}  // namespace

// Read depths: FORMAT/AD as ref,alt, or (VarScan's way) FORMAT/RD the
// reference reads and FORMAT/AD, Number=1, the alternate reads.
int fill_from_ad(vcf_reader &r, genome_site &site, std::string &message) {
  int split = r.source == from_rd_ad;
  int n = bcf_get_format_int32(r.hdr, r.rec, "AD", &r.ints, &r.n_ints);
  int n_rd = split ? bcf_get_format_int32(r.hdr, r.rec, "RD", &r.dp, &r.n_dp) : 0;
  int samples = bcf_hdr_nsamples(r.hdr);
  if (n < 0) return message = site_place(r) + ": no FORMAT/AD", 0;
  if (n_rd < 0) return message = site_place(r) + ": no FORMAT/RD", 0;
  int per = n / samples, per_rd = n_rd / samples;
  site.depth.assign(r.column.size(), missing_value);
  for (std::size_t i = 0; i < r.column.size(); i++) {
    std::size_t s = static_cast<std::size_t>(r.column[i]);
    const int32_t *ad = r.ints + s * per;
    // "." (or ".,.") is a pool without reads; "5" where two are due is no AD.
    int32_t ref = split ? r.dp[s * per_rd] : ad[0];
    int32_t alt = split ? ad[0] : per > 1 ? ad[1] : bcf_int32_vector_end;
    if (ref == bcf_int32_missing || ref == bcf_int32_vector_end || alt == bcf_int32_missing ||
        (split && alt == bcf_int32_vector_end)) {
      site.count[i] = missing_value;
      continue;
    }
    if (alt == bcf_int32_vector_end)
      return message = site_place(r) + ": sample " + sample_name(r, r.column[i]) +
                       ": FORMAT/AD has fewer than 2 values", 0;
    if (ref < 0 || alt < 0)
      return message = site_place(r) + ": sample " + sample_name(r, r.column[i]) + ": FORMAT/" +
                       (split && ref < 0 ? "RD" : "AD") + " is negative", 0;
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
    std::string text;  // the frequency as written, for the reads it fixes
    if (r.freq_is_text) {
      if (r.texts[s] != nullptr) text = r.texts[s];
      if (!parse_freq_text(r.texts[s], x))
        return message = site_place(r) + ": sample " + sample_name(r, s) + ": FORMAT/" + tag +
                         " '" + visible_name(r.texts[s]) + "' is not a frequency", 0;
    } else {
      float f = r.floats[static_cast<std::size_t>(s) * per];
      int is_missing = bcf_float_is_missing(f) || bcf_float_is_vector_end(f);
      if (static_cast<std::size_t>(s) < written.size() && !is_frequency_text(written[s], 0))
        return message = site_place(r) + ": sample " + sample_name(r, s) + ": FORMAT/" + tag +
                         " '" + visible_name(written[s]) + "' is not a decimal frequency", 0;
      if (!is_missing && std::isnan(f))
        return message = site_place(r) + ": sample " + sample_name(r, s) + ": FORMAT/" + tag +
                         " is not a number (write . for a missing value)", 0;
      x = is_missing ? missing_value : float_as_written(f);
      if (!is_missing)
        text = static_cast<std::size_t>(s) < written.size() ? written[s] : float_text(f);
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
    long long reads = -1;
    if (r.reads_from_frequency && !site.depth.empty() && site.depth[i] > 0.0)
      reads = reads_behind(x, text, static_cast<int32_t>(site.depth[i]));
    // as FORMAT/AD gives the value of a of d reads, to the last bit
    site.count[i] = reads >= 0
                        ? (2.0 * r.size[i] * static_cast<int32_t>(reads)) / site.depth[i]
                        : 2.0 * (static_cast<double>(r.size[i]) * x);
  }
  return 1;
}

int choose_field(vcf_reader &r, std::string &message) {
  int ad = format_type(r.hdr, "AD"), af = format_type(r.hdr, "AF");
  int freq = format_type(r.hdr, "FREQ"), dp = format_type(r.hdr, "DP");
  if (ad >= 0) {
    r.source = from_ad;
    if (ad != BCF_HT_INT)
      return message = r.shown + ": the header declares FORMAT/AD of Type=" + type_name(ad) +
                       "; read depths are Type=Integer", 0;
    if (!format_number_is_one(r.hdr, "AD")) return 1;
    int rd = format_type(r.hdr, "RD");
    if (rd < 0)
      return message = r.shown + ": the header declares FORMAT/AD with Number=1, the alternate "
                                 "reads alone (as VarScan writes them), and no FORMAT/RD for the "
                                 "reference reads; declare FORMAT/RD, or write AD as Number=R "
                                 "(reference and alternate reads)", 0;
    if (rd != BCF_HT_INT)
      return message = r.shown + ": the header declares FORMAT/RD of Type=" + type_name(rd) +
                       "; read depths are Type=Integer", 0;
    r.source = from_rd_ad;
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

}  // namespace vcf_parts
