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

static std::string table_field(const std::string &text) { return escape_name(text); }

// The likelihood fit has no first stage; its column is the standard error.
void write_haplotype_header(std::FILE *out, const batch_options &options) {
  std::fputs(options.method_ml ? "folder\tindex\thaplotype\tfrequency\tse\n"
                               : "folder\tindex\thaplotype\tfrequency\tfirst_stage\n",
             out);
}

// Alleles locus 1 first, as in the console report: bit j of k at place j.
static void allele_string(char *text, int k, int L) {
  for (int j = 0; j < L; j++) text[j] = ((k >> j) & 1) ? '1' : '0';
  text[L] = '\0';
}


void write_summary_header(std::FILE *out) {
  std::fputs("folder\tstatus\titerations\tstop\tdivergence\tmax_allele_gap\tseconds\tmethod"
             "\tlog_likelihood\tpool_size\tpools\tloci\tmessage\n",
             out);
}

static const char *status_name(data_set_status status) {
  if (status == data_set_ok) return "ok";
  return status == data_set_refused ? "refused" : "error";
}

static const char *stop_name(const data_set_result &r) {
  if (r.method_ml) {
    if (r.ml_stopped == ml_converged) return "converged";
    return r.ml_stopped == ml_stalled ? "stalled" : "cap";
  }
  if (r.outcome.stop == stop_converged) return "converged";
  return r.outcome.stop == stop_range ? "range" : "cap";
}

// A folder without an estimate has NA in the columns of the estimate. The
// time is a measurement, not a result: microseconds are all it resolves.
// Every column but the message, each followed by a tab.
static void write_result_columns(std::FILE *out, const std::string &folder,
                                 const data_set_result &r) {
  std::fprintf(out, "%s\t%s\t", table_field(folder).c_str(), status_name(r.status));
  char divergence[32] = "NA", gap[32], likelihood[32] = "NA";
  if (r.status == data_set_ok) {
    if (!r.method_ml) format_number(divergence, sizeof divergence, r.outcome.divergence);
    format_number(gap, sizeof gap, r.max_allele_gap);
    format_number(likelihood, sizeof likelihood, r.log_likelihood);
    std::fprintf(out, "%lld\t%s\t%s\t%s\t", r.outcome.iterations, stop_name(r), divergence, gap);
  } else {
    std::fputs("NA\tNA\tNA\tNA\t", out);
  }
  std::fprintf(out, "%.6f\t%s\t%s\t", r.seconds, r.method_ml ? "ml" : "maxent", likelihood);
}

void write_summary_row(std::FILE *out, const std::string &folder, const data_set_result &r) {
  write_result_columns(out, folder, r);
  if (r.parameters_read)
    if (r.n > 0)
      std::fprintf(out, "%d\t%d\t%d\t", r.n, r.N, r.L);
    else  // pools of different sizes
      std::fprintf(out, "NA\t%d\t%d\t", r.N, r.L);
  else
    std::fputs("NA\tNA\tNA\t", out);
  std::fprintf(out, "%s\n", table_field(r.message).c_str());
}

void write_window_summary_header(std::FILE *out) {
  std::fputs("window\tstatus\titerations\tstop\tdivergence\tmax_allele_gap\tseconds\tmethod"
             "\tlog_likelihood\tskipped\tmessage\n",
             out);
}

// skipped: records inside the window that were not biallelic SNPs.
void write_window_summary_row(std::FILE *out, const std::string &window, const data_set_result &r,
                              long long skipped) {
  write_result_columns(out, window, r);
  std::fprintf(out, "%lld\t%s\n", skipped, table_field(r.message).c_str());
}

void write_window_haplotype_header(std::FILE *out, const batch_options &options) {
  std::fputs(options.method_ml ? "window\tindex\thaplotype\talleles\tfrequency\tse\n"
                               : "window\tindex\thaplotype\talleles\tfrequency\tfirst_stage\n",
             out);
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

// One row per haplotype of a data set; a window's rows spell the haplotype
// with a leading h (so readers keep it as text) and add its allele letters.
static void write_rows(std::FILE *out, const std::string &name_raw, const data_set_result &r,
                       const batch_options &options, const pool_data *window) {
  if (r.status != data_set_ok) return;
  std::string name = table_field(name_raw);
  char alleles[64], frequency[32], second[32];
  int H = static_cast<int>(r.frequency.size());
  for (int k = 0; k < H; k++) {
    if (options.has_min_freq && !(r.frequency[k] >= options.min_freq)) continue;
    allele_string(alleles, k, r.L);
    format_number(frequency, sizeof frequency, r.frequency[k]);
    format_number(second, sizeof second, r.method_ml ? r.se[k] : r.first_stage[k]);
    if (window == nullptr)
      std::fprintf(out, "%s\t%d\t%s\t%s\t%s\n", name.c_str(), k, alleles, frequency, second);
    else
      std::fprintf(out, "%s\t%d\th%s\t%s\t%s\t%s\n", name.c_str(), k, alleles,
                   allele_letters(*window, k).c_str(), frequency, second);
  }
}

void write_haplotype_rows(std::FILE *out, const std::string &folder, const data_set_result &r,
                          const batch_options &options) {
  write_rows(out, folder, r, options, nullptr);
}

void write_window_haplotype_rows(std::FILE *out, const pool_data &window,
                                 const data_set_result &r, const batch_options &options) {
  write_rows(out, window.name, r, options, &window);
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

void write_window_ld_header(std::FILE *out) {
  std::fputs("window\tlocus_a\tlocus_b\tD\tD_prime\tr2\tse_D\n", out);
}

void write_ld_header(std::FILE *out) {
  std::fputs("folder\tlocus_a\tlocus_b\tD\tD_prime\tr2\tse_D\n", out);
}

// D' is D over its largest value given the allele frequencies, signed as D.
static double d_prime(double D, double fa, double fb) {
  double most = D >= 0.0 ? std::fmin(fa * (1.0 - fb), (1.0 - fa) * fb)
                         : std::fmin(fa * fb, (1.0 - fa) * (1.0 - fb));
  return D / most;
}

// One row per pair of loci a < b (numbered from 1), from the fitted
// moments; se_D from their covariance, NA without one.
void write_ld_rows(std::FILE *out, const std::string &folder, const data_set_result &r) {
  if (r.status != data_set_ok) return;
  std::string name = table_field(folder);
  int L = r.L;
  for (int a = 0; a < L; a++)
    for (int b = a + 1; b < L; b++) {
      double fa = r.f[a], fb = r.f[b], D = r.P[a * L + b] - fa * fb;
      double r2 = D * D / (fa * (1.0 - fa) * fb * (1.0 - fb));
      char cells[4][32];
      format_number(cells[0], sizeof cells[0], D);
      format_number(cells[1], sizeof cells[1], d_prime(D, fa, fb));
      format_number(cells[2], sizeof cells[2], r2);
      if (r.cov.empty()) {
        std::snprintf(cells[3], sizeof cells[3], "NA");
      } else {
        format_number(cells[3], sizeof cells[3], ml_se_D(r.cov.data(), r.f.data(), L, a, b));
      }
      std::fprintf(out, "%s\t%d\t%d\t%s\t%s\t%s\t%s\n", name.c_str(), a + 1, b + 1, cells[0],
                   cells[1], cells[2], cells[3]);
    }
}

void write_window_allele_header(std::FILE *out) {
  std::fputs("window\tlocus\tfrequency\tse\tpool_mean\n", out);
}

void write_allele_header(std::FILE *out) {
  std::fputs("folder\tlocus\tfrequency\tse\tpool_mean\n", out);
}

// One row per locus: the estimate's allele frequency, its standard error
// (ml; NA for maxent) and the pools' mean over the values observed there.
void write_allele_rows(std::FILE *out, const std::string &folder, const data_set_result &r) {
  if (r.status != data_set_ok) return;
  std::string name = table_field(folder);
  int L = r.L, M = feature_count(L);
  for (int j = 0; j < L; j++) {
    char cells[3][32];
    format_number(cells[0], sizeof cells[0], r.f[j]);
    if (r.cov.empty()) {
      std::snprintf(cells[1], sizeof cells[1], "NA");
    } else {
      double var = r.cov[j * M + j];
      format_number(cells[1], sizeof cells[1], var != var ? var : std::sqrt(std::fmax(var, 0.0)));
    }
    format_number(cells[2], sizeof cells[2],
                  j < static_cast<int>(r.pool_mean.size()) ? r.pool_mean[j] : NAN);
    std::fprintf(out, "%s\t%d\t%s\t%s\t%s\n", name.c_str(), j + 1, cells[0], cells[1], cells[2]);
  }
}
