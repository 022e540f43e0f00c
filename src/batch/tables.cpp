// The tab-separated tables. Every number is written with 17 significant
// digits, so it reads back to the very double the estimate computed.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "batch.h"
#include "long_window.h"

// A value that is not a finite number is no measurement: NA, which R and
// pandas read as missing, so that no mean over a column turns infinite.
void format_number(char *text, std::size_t size, double x) {
  if (std::isfinite(x))
    std::snprintf(text, size, "%.17g", x);
  else
    std::snprintf(text, size, "NA");
}

static std::string table_field(const std::string &text) { return escape_name(text); }

// The columns that name a data set: a folder's name, or a window's name,
// chromosome and the positions of its first and last site (NA where
// unknown), so that tabix can index a window table by them.
static std::string leading_columns(const std::string &name, const pool_data *window) {
  if (window == nullptr) return table_field(name);
  std::string chrom = "NA", start = "NA", end = "NA";
  if (!window->markers.empty()) {
    const pool_marker &first = window->markers.front(), &last = window->markers.back();
    if (!first.chrom.empty()) chrom = table_field(first.chrom);
    if (first.pos >= 0 && last.pos >= 0) start = std::to_string(first.pos), end = std::to_string(last.pos);
  }
  return table_field(window->name) + "\t" + chrom + "\t" + start + "\t" + end;
}

// The likelihood fit has no first stage; its column is the standard error.
void write_haplotype_header(std::FILE *out, const batch_options &options) {
  std::fputs(options.method_ml ? "folder\tindex\thaplotype\tfrequency\tse"
                               : "folder\tindex\thaplotype\tfrequency\tfirst_stage",
             out);
  std::fputs(options.bootstrap > 0 ? "\tlower\tupper\n" : "\n", out);
}

// Alleles locus 1 first, as in the console report: bit j of k at place j.
static void allele_string(char *text, std::uint64_t k, int L) {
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

// The full pairwise family, or a long window's candidate list.
static const char *method_name(const data_set_result &r) {
  if (!r.method_ml) return "maxent";
  return r.haplotypes.empty() ? "ml" : "ml-candidates";
}

// A folder without an estimate has NA in the columns of the estimate. The
// time is a measurement, not a result: microseconds are all it resolves.
// Every column from the status to the log-likelihood, each followed by a tab.
static void write_result_columns(std::FILE *out, const data_set_result &r) {
  std::fprintf(out, "%s\t", status_name(r.status));
  char divergence[32] = "NA", gap[32], likelihood[32] = "NA";
  if (r.status == data_set_ok) {
    if (!r.method_ml) format_number(divergence, sizeof divergence, r.outcome.divergence);
    format_number(gap, sizeof gap, r.max_allele_gap);
    format_number(likelihood, sizeof likelihood, r.log_likelihood);
    std::fprintf(out, "%lld\t%s\t%s\t%s\t", r.outcome.iterations, stop_name(r), divergence, gap);
  } else {
    std::fputs("NA\tNA\tNA\tNA\t", out);
  }
  std::fprintf(out, "%.6f\t%s\t%s\t", r.seconds, method_name(r), likelihood);
}

void write_summary_row(std::FILE *out, const std::string &folder, const data_set_result &r) {
  std::fprintf(out, "%s\t", table_field(folder).c_str());
  write_result_columns(out, r);
  if (r.parameters_read)
    if (r.n > 0)
      std::fprintf(out, "%d\t%d\t%d\t", r.n, r.N, r.L);
    else  // pools of different sizes
      std::fprintf(out, "NA\t%d\t%d\t", r.N, r.L);
  else
    std::fputs("NA\tNA\tNA\t", out);
  std::fprintf(out, "%s\n", table_field(r.message).c_str());
}

// A window table's first columns: the window, its chromosome and the
// positions of its first and last site.
static const char window_columns[] = "window\tchrom\tstart\tend\t";

void write_window_summary_header(std::FILE *out) {
  std::fprintf(out, "%sstatus\titerations\tstop\tdivergence\tmax_allele_gap\tseconds\tmethod"
                    "\tlog_likelihood\tskipped\tcandidates\tlisted_mass\tmessage\n",
               window_columns);
}

// skipped: records inside the window that were not biallelic SNPs.
void write_window_summary_row(std::FILE *out, const pool_data &window, const data_set_result &r,
                              long long skipped) {
  std::fprintf(out, "%s\t", leading_columns(window.name, &window).c_str());
  write_result_columns(out, r);
  std::fprintf(out, "%lld\t", skipped);
  if (r.status == data_set_ok) {
    char mass[32];
    format_number(mass, sizeof mass, r.listed_mass);
    if (r.haplotypes.empty())
      std::fprintf(out, "%zu\t%s\t", r.frequency.size(), mass);
    else
      std::fprintf(out, "%zu\t%s\t", r.haplotypes.size(), mass);
  } else {
    std::fputs("NA\tNA\t", out);
  }
  std::fprintf(out, "%s\n", table_field(r.message).c_str());
}

void write_window_haplotype_header(std::FILE *out, const batch_options &options) {
  std::fprintf(out, "%sindex\thaplotype\talleles\tfrequency\t%s%s\n", window_columns,
               options.method_ml ? "se" : "first_stage",
               options.bootstrap > 0 ? "\tlower\tupper" : "");
}

// REF at allele 0, ALT at allele 1, locus 1 first; NA when a marker's
// alleles are unknown.
static std::string allele_letters(const pool_data &window, std::uint64_t k) {
  std::string letters;
  for (int j = 0; j < window.L; j++) {
    const pool_marker &m = window.markers[j];
    const std::string &allele = ((k >> j) & 1) ? m.alt : m.ref;
    if (allele.empty()) return "NA";
    letters += allele;
  }
  return table_field(letters);
}

// One row per haplotype of a data set, spelled with a leading h so that
// readers keep it as text; a window's rows add its allele letters.
static void write_rows(std::FILE *out, const std::string &name_raw, const data_set_result &r,
                       const batch_options &options, const pool_data *window) {
  if (r.status != data_set_ok) return;
  std::string name = leading_columns(name_raw, window);
  char alleles[72], frequency[32], second[32];
  int H = static_cast<int>(r.frequency.size());
  // a long window's rows: its candidates, index the haplotype's bits
  for (int k = 0; k < H; k++) {
    if (options.has_min_freq && !(r.frequency[k] >= options.min_freq)) continue;
    std::uint64_t h = r.haplotypes.empty() ? static_cast<std::uint64_t>(k) : r.haplotypes[k];
    allele_string(alleles, h, r.L);
    format_number(frequency, sizeof frequency, r.frequency[k]);
    format_number(second, sizeof second, r.method_ml ? r.se[k] : r.first_stage[k]);
    if (window == nullptr)
      std::fprintf(out, "%s\t%d\th%s\t%s\t%s", name.c_str(), k, alleles, frequency, second);
    else
      std::fprintf(out, "%s\t%llu\th%s\t%s\t%s\t%s", name.c_str(),
                   static_cast<unsigned long long>(h), alleles, allele_letters(*window, h).c_str(),
                   frequency, second);
    if (options.bootstrap > 0) {
      char lower[32], upper[32];
      format_number(lower, sizeof lower, r.lower.empty() ? NAN : r.lower[k]);
      format_number(upper, sizeof upper, r.upper.empty() ? NAN : r.upper[k]);
      std::fprintf(out, "\t%s\t%s", lower, upper);
    }
    std::fputc('\n', out);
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
  std::fprintf(out, "%sposition\tmarker\tpos\tref\talt\n", window_columns);
}

static std::string or_na(const std::string &text) { return text.empty() ? "NA" : table_field(text); }

static std::string position_or_na(long long pos) { return pos >= 0 ? std::to_string(pos) : "NA"; }

void write_window_table_rows(std::FILE *out, const pool_data &window) {
  std::string name = leading_columns(window.name, &window);
  for (int j = 0; j < window.L; j++) {
    const pool_marker &m = window.markers[j];
    std::fprintf(out, "%s\t%d\t%s\t%s\t%s\t%s\n", name.c_str(), j + 1, or_na(m.id).c_str(),
                 position_or_na(m.pos).c_str(), or_na(m.ref).c_str(), or_na(m.alt).c_str());
  }
}

void write_window_ld_header(std::FILE *out) {
  std::fprintf(out, "%slocus_a\tlocus_b\tpos_a\tpos_b\tdistance\tD\tD_prime\tr2\tse_D\n",
               window_columns);
}

void write_ld_header(std::FILE *out) {
  std::fputs("folder\tlocus_a\tlocus_b\tD\tD_prime\tr2\tse_D\n", out);
}

// D = P_ab - f_a f_b; D' is D over its largest value given the allele
// frequencies, signed as D, kept within [-1, 1] against rounding; r2 =
// D^2 / (f_a (1 - f_a) f_b (1 - f_b)), within [0, 1]. A locus fixed in the
// estimate, at 0 or at 1 alike, has no linkage to measure: D is 0, D' and
// r2 are not numbers.
ld_values ld_from_frequencies(double pab, double fa, double fb) {
  ld_values v;
  v.fixed = fa <= fixed_allele_margin || fa >= 1.0 - fixed_allele_margin ||
            fb <= fixed_allele_margin || fb >= 1.0 - fixed_allele_margin;
  if (v.fixed) {
    v.D = 0.0;
    v.d_prime = v.r2 = NAN;
    return v;
  }
  v.D = pab - fa * fb;
  double most = v.D >= 0.0 ? std::fmin(fa * (1.0 - fb), (1.0 - fa) * fb)
                           : std::fmin(fa * fb, (1.0 - fa) * (1.0 - fb));
  v.d_prime = v.D / most;
  if (v.d_prime > 1.0) v.d_prime = 1.0;  // a NaN stays NaN
  if (v.d_prime < -1.0) v.d_prime = -1.0;
  v.r2 = v.D * v.D / (fa * (1.0 - fa) * fb * (1.0 - fb));
  if (v.r2 > 1.0) v.r2 = 1.0;
  return v;
}

// A long window's se of D_ab and of f_j, by the delta method from the
// candidates' Cov(p): dD/dp_k = a_ka a_kb - f_b a_ka - f_a a_kb.
static double candidate_se(const data_set_result &r, int a, int b) {
  int K = static_cast<int>(r.haplotypes.size());
  std::vector<double> g(K);
  for (int k = 0; k < K; k++) {
    double xa = (r.haplotypes[k] >> a) & 1, xb = (r.haplotypes[k] >> b) & 1;
    g[k] = a == b ? xa : xa * xb - r.f[b] * xa - r.f[a] * xb;
  }
  return long_linear_se(r.candidate_cov, g.data(), K);
}

// One row per pair of loci a < b (numbered from 1), from the fitted
// moments; a window's rows add both positions and their distance.
static void write_pairs(std::FILE *out, const std::string &name_raw, const data_set_result &r,
                        const pool_data *window) {
  if (r.status != data_set_ok) return;
  std::string name = leading_columns(name_raw, window);
  int L = r.L;
  for (int a = 0; a < L; a++)
    for (int b = a + 1; b < L; b++) {
      ld_values v = ld_from_frequencies(r.P[a * L + b], r.f[a], r.f[b]);
      char cells[4][32];
      format_number(cells[0], sizeof cells[0], v.D);
      format_number(cells[1], sizeof cells[1], v.d_prime);
      format_number(cells[2], sizeof cells[2], v.r2);
      if (v.fixed || (r.cov.empty() && r.candidate_cov.empty()))  // a fixed locus's D is 0 by the rule, not an estimate
        std::snprintf(cells[3], sizeof cells[3], "NA");
      else if (!r.haplotypes.empty())
        format_number(cells[3], sizeof cells[3], candidate_se(r, a, b));
      else
        format_number(cells[3], sizeof cells[3], ml_se_D(r.cov.data(), r.f.data(), L, a, b));
      std::fprintf(out, "%s\t%d\t%d\t", name.c_str(), a + 1, b + 1);
      if (window != nullptr) {
        long long pa = window->markers[a].pos, pb = window->markers[b].pos;
        std::fprintf(out, "%s\t%s\t%s\t", position_or_na(pa).c_str(), position_or_na(pb).c_str(),
                     pa >= 0 && pb >= 0 ? std::to_string(pb - pa).c_str() : "NA");
      }
      std::fprintf(out, "%s\t%s\t%s\t%s\n", cells[0], cells[1], cells[2], cells[3]);
    }
}

void write_pair_distance_header(std::FILE *out) {
  std::fprintf(out, "%smarker_a\tmarker_b\tpos_a\tpos_b\tdistance\tD\tD_prime\tabs_D_prime\tr2"
                    "\tse_D\n",
               window_columns);
}

static std::string marker_name(const pool_marker &m) {
  return m.id.empty() ? table_field(m.chrom + ":" + std::to_string(m.pos)) : table_field(m.id);
}

std::string pair_distance_rows(const pool_data &window, const data_set_result &r) {
  std::string text;
  if (r.status != data_set_ok) return text;
  std::string name = leading_columns(window.name, &window), first = marker_name(window.markers[0]);
  long long pa = window.markers[0].pos;
  for (int k = 1; k < window.L; k++) {
    const double *v = &r.pair_ld[static_cast<std::size_t>(k - 1) * 4];
    char cells[5][32];
    format_number(cells[0], sizeof cells[0], v[0]);
    format_number(cells[1], sizeof cells[1], v[1]);
    format_number(cells[2], sizeof cells[2], std::fabs(v[1]));
    format_number(cells[3], sizeof cells[3], v[2]);
    format_number(cells[4], sizeof cells[4], v[3]);
    long long pb = window.markers[k].pos;
    char numbers[256];
    std::snprintf(numbers, sizeof numbers, "\t%lld\t%lld\t%lld\t%s\t%s\t%s\t%s\t%s\n", pa, pb,
                  pb - pa, cells[0], cells[1], cells[2], cells[3], cells[4]);
    text += name + "\t" + first + "\t" + marker_name(window.markers[k]) + numbers;
  }
  return text;
}

void write_ld_rows(std::FILE *out, const std::string &folder, const data_set_result &r) {
  write_pairs(out, folder, r, nullptr);
}

void write_window_ld_rows(std::FILE *out, const pool_data &window, const data_set_result &r) {
  write_pairs(out, window.name, r, &window);
}

void write_window_allele_header(std::FILE *out) {
  std::fprintf(out, "%slocus\tfrequency\tse\tpool_mean\tlower\tupper\n", window_columns);
}

void write_allele_header(std::FILE *out) {
  std::fputs("folder\tlocus\tfrequency\tse\tpool_mean\tlower\tupper\n", out);
}

// One row per locus: the estimate's allele frequency, its standard error
// (ml; NA for maxent), the pools' mean over the values observed there and
// the 95 % interval (ml; NA for maxent).
static void write_loci(std::FILE *out, const std::string &name_raw, const data_set_result &r,
                       const pool_data *window) {
  if (r.status != data_set_ok) return;
  std::string name = leading_columns(name_raw, window);
  int L = r.L, M = feature_count(L);
  for (int j = 0; j < L; j++) {
    char cells[5][32];
    format_number(cells[0], sizeof cells[0], r.f[j]);
    if (!r.haplotypes.empty() && !r.candidate_cov.empty()) {
      format_number(cells[1], sizeof cells[1], candidate_se(r, j, j));
    } else if (r.cov.empty()) {
      std::snprintf(cells[1], sizeof cells[1], "NA");
    } else {
      double var = r.cov[j * M + j];
      format_number(cells[1], sizeof cells[1], var != var ? var : std::sqrt(std::fmax(var, 0.0)));
    }
    format_number(cells[2], sizeof cells[2],
                  j < static_cast<int>(r.pool_mean.size()) ? r.pool_mean[j] : NAN);
    int known = j < static_cast<int>(r.allele_lower.size());
    format_number(cells[3], sizeof cells[3], known ? r.allele_lower[j] : NAN);
    format_number(cells[4], sizeof cells[4], known ? r.allele_upper[j] : NAN);
    std::fprintf(out, "%s\t%d\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), j + 1, cells[0], cells[1],
                 cells[2], cells[3], cells[4]);
  }
}

void write_allele_rows(std::FILE *out, const std::string &folder, const data_set_result &r) {
  write_loci(out, folder, r, nullptr);
}

void write_window_allele_rows(std::FILE *out, const pool_data &window, const data_set_result &r) {
  write_loci(out, window.name, r, &window);
}
