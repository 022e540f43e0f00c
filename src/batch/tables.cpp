// The two tab-separated tables. Every number is written with 17 significant
// digits, so it reads back to the very double the estimate computed.
#include <cmath>
#include <cstdio>

#include "batch.h"

// Not-a-number and the infinities in the spelling that C, Python and R all
// read back.
void format_number(char *text, std::size_t size, double x) {
  if (std::isnan(x))
    std::snprintf(text, size, "NaN");
  else if (std::isinf(x))
    std::snprintf(text, size, x > 0 ? "Inf" : "-Inf");
  else
    std::snprintf(text, size, "%.17g", x);
}

// Length of the well-formed UTF-8 sequence at text[i] that is not a C1
// control (U+0080 to U+009F, which terminals obey), or 0.
static std::size_t utf8_length(const std::string &text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t length;
  unsigned lowest, code;
  if (c >= 0xc2 && c <= 0xdf) length = 2, lowest = 0xa0, code = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) length = 3, lowest = 0x800, code = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) length = 4, lowest = 0x10000, code = c & 0x07;
  else return 0;
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; k++) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3f);
  }
  if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string escape_name(const std::string &text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (std::size_t length = c >= 0x80 ? utf8_length(text, i) : 0) {
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    i++;
  }
  return out;
}

static std::string table_field(const std::string &text) { return escape_name(text); }

void write_haplotype_header(std::FILE *out) {
  std::fputs("folder\tindex\thaplotype\tfrequency\tfirst_stage\n", out);
}

// Alleles locus 1 first, as in the console report: bit j of k at place j.
static void allele_string(char *text, int k, int L) {
  for (int j = 0; j < L; j++) text[j] = ((k >> j) & 1) ? '1' : '0';
  text[L] = '\0';
}

void write_haplotype_rows(std::FILE *out, const std::string &folder, const data_set_result &r,
                          const batch_options &options) {
  if (r.status != data_set_ok) return;
  std::string name = table_field(folder);
  char alleles[64], frequency[32], first[32];
  int H = static_cast<int>(r.frequency.size());
  for (int k = 0; k < H; k++) {
    if (options.has_min_freq && !(r.frequency[k] >= options.min_freq)) continue;
    allele_string(alleles, k, r.L);
    format_number(frequency, sizeof frequency, r.frequency[k]);
    format_number(first, sizeof first, r.first_stage[k]);
    std::fprintf(out, "%s\t%d\t%s\t%s\t%s\n", name.c_str(), k, alleles, frequency, first);
  }
}

void write_summary_header(std::FILE *out) {
  std::fputs("folder\tstatus\titerations\tstop\tdivergence\tmax_allele_gap\tseconds\tpool_size\t"
             "pools\tloci\tmessage\n",
             out);
}

static const char *status_name(data_set_status status) {
  if (status == data_set_ok) return "ok";
  return status == data_set_refused ? "refused" : "error";
}

static const char *stop_name(refinement_stop stop) {
  if (stop == stop_converged) return "converged";
  return stop == stop_range ? "range" : "cap";
}

// A folder without an estimate has NA in the columns of the estimate. The
// time is a measurement, not a result: microseconds are all it resolves.
void write_summary_row(std::FILE *out, const std::string &folder, const data_set_result &r) {
  std::fprintf(out, "%s\t%s\t", table_field(folder).c_str(), status_name(r.status));
  if (r.status == data_set_ok) {
    char divergence[32], gap[32];
    format_number(divergence, sizeof divergence, r.outcome.divergence);
    format_number(gap, sizeof gap, r.max_allele_gap);
    std::fprintf(out, "%lld\t%s\t%s\t%s\t", r.outcome.iterations, stop_name(r.outcome.stop),
                 divergence, gap);
  } else {
    std::fputs("NA\tNA\tNA\tNA\t", out);
  }
  std::fprintf(out, "%.6f\t", r.seconds);
  if (r.parameters_read)
    std::fprintf(out, "%d\t%d\t%d\t", r.n, r.N, r.L);
  else
    std::fputs("NA\tNA\tNA\t", out);
  std::fprintf(out, "%s\n", table_field(r.message).c_str());
}
