// The two tab-separated tables. Every number is written with 17 significant
// digits, so it reads back to the very double the estimate computed.
#include <cmath>
#include <cstdio>
#include <string>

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

// A tab or line end in a folder's name would break its row.
static std::string table_field(const std::string &text) {
  std::string field = text;
  for (char &c : field)
    if (c == '\t' || c == '\n' || c == '\r') c = '?';
  return field;
}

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
  std::fputs("folder\tstatus\titerations\tstop\tdivergence\tmax_allele_gap\tseconds\tmessage\n",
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
static void write_result_columns(std::FILE *out, const std::string &name,
                                 const data_set_result &r) {
  std::fprintf(out, "%s\t%s\t", table_field(name).c_str(), status_name(r.status));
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
}

void write_summary_row(std::FILE *out, const std::string &folder, const data_set_result &r) {
  write_result_columns(out, folder, r);
  std::fprintf(out, "%s\n", table_field(r.message).c_str());
}

void write_window_summary_header(std::FILE *out) {
  std::fputs("window\tstatus\titerations\tstop\tdivergence\tmax_allele_gap\tseconds\tskipped\t"
             "message\n",
             out);
}

// skipped: records inside the window that were not biallelic SNPs.
void write_window_summary_row(std::FILE *out, const std::string &window, const data_set_result &r,
                              long long skipped) {
  write_result_columns(out, window, r);
  std::fprintf(out, "%lld\t%s\n", skipped, table_field(r.message).c_str());
}

void write_window_haplotype_header(std::FILE *out) {
  std::fputs("window\tindex\thaplotype\talleles\tfrequency\tfirst_stage\n", out);
}

// REF at allele 0, ALT at allele 1, locus 1 first; NA when a marker's
// alleles are unknown.
static std::string allele_letters(const pool_data &window, int k) {
  std::string letters;
  for (int j = 0; j < window.L; j++) {
    const pool_marker &m = window.markers[j];
    const std::string &allele = ((k >> j) & 1) ? m.alt : m.ref;
    if (allele.empty()) return "NA";
    letters += allele;
  }
  return table_field(letters);
}

void write_window_haplotype_rows(std::FILE *out, const pool_data &window,
                                 const data_set_result &r, const batch_options &options) {
  if (r.status != data_set_ok) return;
  std::string name = table_field(window.name);
  char alleles[64], frequency[32], first[32];
  int H = static_cast<int>(r.frequency.size());
  for (int k = 0; k < H; k++) {
    if (options.has_min_freq && !(r.frequency[k] >= options.min_freq)) continue;
    allele_string(alleles, k, r.L);
    format_number(frequency, sizeof frequency, r.frequency[k]);
    format_number(first, sizeof first, r.first_stage[k]);
    std::fprintf(out, "%s\t%d\th%s\t%s\t%s\t%s\n", name.c_str(), k, alleles,
                 allele_letters(window, k).c_str(), frequency, first);
  }
}

void write_window_table_header(std::FILE *out) {
  std::fputs("window\tposition\tmarker\tchrom\tpos\tref\talt\n", out);
}

static std::string or_na(const std::string &text) { return text.empty() ? "NA" : table_field(text); }

void write_window_table_rows(std::FILE *out, const pool_data &window) {
  std::string name = table_field(window.name);
  for (int j = 0; j < window.L; j++) {
    const pool_marker &m = window.markers[j];
    std::string pos = m.pos >= 0 ? std::to_string(m.pos) : "NA";
    std::fprintf(out, "%s\t%d\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), j + 1, or_na(m.id).c_str(),
                 or_na(m.chrom).c_str(), pos.c_str(), or_na(m.ref).c_str(), or_na(m.alt).c_str());
  }
}
