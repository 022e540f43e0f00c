// The windows' job sources: sites stream from a VCF/BCF (or come from a
// long table read whole) and are cut into windows as the pipeline asks for
// jobs, so that only the windows read ahead are held, however long the
// chromosome. A record that cannot be read becomes a note at its place in
// the order, and no window spans it. The pipeline runs the windows; this
// file opens the input, cuts the windows and writes their rows.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "batch_pipeline.h"
#include "io.h"
#include "genome.h"
#include "long_window.h"
#include "ml_pair.h"
#include "sync.h"
#include "vcf.h"

namespace {

// Where the sites come from.
struct site_stream {
  vcf_reader *vcf = nullptr;
  sync_reader *sync = nullptr;
  std::FILE *sync_file = nullptr;
  std::vector<genome_site> table;  // the long table's sites
  depth_removals table_depth;      // the long table's values the depth bounds removed
  std::size_t next = 0;
  int ended = 0;  // the file cannot be read any further
};

int next_site(site_stream &in, genome_site &site, std::string &message) {
  if (in.vcf != nullptr) return next_vcf_site(in.vcf, site, message);
  if (in.sync != nullptr) return next_sync_site(in.sync, site, message);
  if (in.next >= in.table.size()) return 0;
  site = std::move(in.table[in.next++]);
  return 1;
}

// --ld-distance: where the pairs' run stands between sites.
struct pair_input {
  pair_cutter cutter;
  int run_ended = 0;    // the sites held are given out before any other is read
  int input_over = 0;
  std::string note;     // a record that could not be read, said after the run
  int note_ends = 0;    // and the file cannot be read further
  genome_site next;     // the first site of the next run
  int has_next = 0;
};

struct window_input {
  const batch_options *options;
  pool_set pools;
  site_stream in;
  window_cutter cutter;
  pair_input pairs;
  long long pairs_written = 0;
  int fd = -1;  // the VCF's descriptor, for the share read; -1 unknown
  long long file_size = 0;
};

// The next window, or a note for a record that could not be read.
int next_window(window_input &w, pipeline_job &job) {
  genome_site site;
  std::string message;
  while (!w.in.ended) {
    int status = next_site(w.in, site, message);
    if (status == 0) return 0;
    if (status < 0) {
      job.note = message;
      start_window_run(w.cutter);  // no window spans a record that was not read
      if (status == -2) w.in.ended = 1;
      return 1;
    }
    if (!w.options->method_ml) {  // once, for the study: no window runs on, no table is kept
      std::string why = maxent_site_refusal(site, w.pools);
      if (!why.empty()) throw run_error(error_kind::refused, why);
    }
    if (site.new_run ||
        (!w.cutter.recent.empty() && w.cutter.recent.back().marker.chrom != site.marker.chrom))
      start_window_run(w.cutter);
    if (add_window_site(w.cutter, std::move(site), w.pools, job.data, job.skipped)) {
      job.name = job.data.name;
      return 1;
    }
  }
  return 0;
}

// The next first SNP with its partners, or a note at its place: every
// first SNP of a run comes before what ends the run.
int next_pair_job(window_input &w, pipeline_job &job) {
  pair_input &p = w.pairs;
  for (;;) {
    if (next_pair_window(p.cutter, w.pools, p.run_ended, job.data, job.skipped)) {
      job.name = job.data.name;
      return 1;
    }
    if (p.run_ended) {  // every site of the run given out
      p.run_ended = 0;
      if (!p.note.empty()) {
        job.note = std::move(p.note);
        p.note.clear();
        if (p.note_ends) p.input_over = 1;
        return 1;
      }
      if (!p.has_next) return 0;
      p.has_next = 0;
      add_pair_site(p.cutter, std::move(p.next));
      continue;
    }
    if (p.input_over) return 0;
    genome_site site;
    std::string message;
    int status = next_site(w.in, site, message);
    if (status == 0) {
      p.input_over = p.run_ended = 1;
    } else if (status < 0) {
      p.note = message;
      p.note_ends = status == -2;
      p.run_ended = 1;
    } else if (!p.cutter.recent.empty() &&
               (site.new_run || p.cutter.recent.back().marker.chrom != site.marker.chrom)) {
      p.next = std::move(site);
      p.has_next = p.run_ended = 1;
    } else {
      add_pair_site(p.cutter, std::move(site));
    }
  }
}

// Each pair of the job's first SNP with another, fitted on its own.
void run_pairs(const pool_data &d, const batch_options &options, data_set_result &r) {
  auto start = std::chrono::steady_clock::now();
  r = data_set_result();
  r.method_ml = 1;
  r.parameters_read = 1;
  r.N = d.N;
  r.L = d.L;
  r.max_allele_gap = r.log_likelihood = std::numeric_limits<double>::quiet_NaN();
  try {
    r.pair_ld.reserve(static_cast<std::size_t>(d.L - 1) * 4);
    ml_options fit;
    fit.max_iterations = options.max_iterations;
    if (options.prior_sd != 0.0) fit.prior_sd = options.prior_sd;
    for (int k = 1; k < d.L; k++) {
      pair_estimate e;
      fit_pair(d, 0, k, fit, e);
      ld_values v = ld_from_frequencies(e.P, e.f_a, e.f_b);
      // a fixed locus's D is 0 by the rule, not an estimate
      r.pair_ld.insert(r.pair_ld.end(), {v.D, v.d_prime, v.r2, v.fixed ? NAN : e.se_D});
      r.outcome.iterations += e.iterations;
      if (e.stop != ml_converged && r.ml_stopped != ml_stalled) r.ml_stopped = e.stop;
    }
    r.status = data_set_ok;
    r.pair_rows = pair_distance_rows(d, r);
    r.pair_ld.clear();
  } catch (const std::bad_alloc &) {
    r.pair_ld.clear();
    r.pair_rows.clear();
    r.status = data_set_error;
    r.out_of_memory = 1;
    r.message = "out of memory";
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  r.seconds = took.count();
}

// A pair job holds its sites' values and one pair's fit at a time.
void plan_pairs(pipeline_job &j) {
  if (!j.note.empty()) return;
  const pool_data &d = j.data;
  j.scanned = 1;
  j.N = d.N;
  j.L = d.L;
  j.needs = std::to_string(d.L) + " SNPs and " + std::to_string(d.N) + " pools";
  j.cost = static_cast<double>(d.L - 1) * d.N;
  j.result_bytes = static_cast<long long>(d.L) * 256 + 512;  // its rows' text
  long long markers = 0;
  for (const pool_marker &m : d.markers)
    markers += static_cast<long long>(sizeof m + m.id.size() + m.chrom.size() + 8);
  j.data_bytes = static_cast<long long>(d.count.size() + d.depth.size()) * 8 + markers +
                 static_cast<long long>(sizeof j + d.name.size());
}

// The likelihood fit holds a few vectors over the 2^L haplotypes and the
// moments' covariance; the program itself is counted as for a folder.
long long fit_bytes(int N, int L) {
  long long H = 1LL << L, M = static_cast<long long>(L) * (L + 1) / 2;
  return (8LL << 20) + 8 * H * 8 + 6 * M * M * 8 + static_cast<long long>(N) * L * L * 64;
}

// A long window holds its levels' lists and, per pool, a few W x W
// matrices of the likelihood; the full family of its narrowest level.
long long long_fit_bytes(int N, int L) {
  long long K = long_settings.most_candidates, W = L;
  return fit_bytes(N, long_settings.base_width) + 64 * K * K * 8 + 16 * N * W * W * 8 +
         static_cast<long long>(long_settings.beam_width) * K * 16;
}

long long window_need(const batch_options &options, int N, int L, int threads) {
  if (options.method_ml && L > long_settings.full_family_most_loci) return long_fit_bytes(N, L);
  return options.method_ml ? fit_bytes(N, L) : peak_memory_bytes(N, L, threads);
}

void plan_window(pipeline_job &j, const batch_options &options) {
  if (!j.note.empty()) return;
  const pool_data &d = j.data;
  j.scanned = 1;
  j.n = d.pool_size.empty() ? 0 : d.pool_size[0];
  j.N = d.N;
  j.L = d.L;
  j.needs = std::to_string(d.L) + (d.L == 1 ? " SNP and " : " SNPs and ") + std::to_string(d.N) +
            " pools";
  long long M = static_cast<long long>(d.L) * (d.L + 1) / 2;
  if (options.method_ml && d.L > long_settings.full_family_most_loci) {
    // the levels' fits: about W / 4 of the narrowest level, and the lists'
    long long K = long_settings.most_candidates;
    double base = 256.0 * (static_cast<double>(d.N) * 64.0 + 300.0 * 36.0);
    j.cost = d.L / 4.0 * base + 200.0 * d.N * static_cast<double>(d.L) * d.L * d.L;
    j.result_bytes = (K * K + 4 * K + d.L * d.L) * 8 + 512;
  } else {
    long long H = 1LL << d.L;
    j.cost = static_cast<double>(H) * (static_cast<double>(d.N) * d.L * d.L + 300.0 * M);
    j.result_bytes = 3 * H * 8 + M * M * 8 + 512;
  }
  long long markers = 0;
  for (const pool_marker &m : d.markers)
    markers += static_cast<long long>(sizeof m + m.id.size() + m.chrom.size() + 8);
  j.data_bytes = static_cast<long long>(d.count.size() + d.depth.size()) * 8 + markers +
                 static_cast<long long>(sizeof j + d.name.size());
}

// The windows a long table gives, counted as the cutter will cut them, so
// that the progress line can show them out of all.
long long windows_in_table(const std::vector<genome_site> &sites, int L, int S) {
  long long windows = 0, in_run = 0;
  for (std::size_t k = 0; k < sites.size(); k++) {
    if (k > 0 && sites[k].marker.chrom != sites[k - 1].marker.chrom) in_run = 0;
    long long start = in_run - (L - 1);
    if (start >= 0 && start % S == 0) windows++;
    in_run++;
  }
  return windows;
}

// The share of the VCF read, where the reader's descriptor tells it (the
// descriptor's offset, not the reader's state, so that any thread may ask).
double share_read(const window_input &w) {
  if (w.fd < 0 || w.file_size <= 0) return -1;
  off_t at = lseek(w.fd, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<double>(at) / static_cast<double>(w.file_size);
}

// The descriptor the reader holds on the whole file (not with a region,
// whose share of the file is not the share of the work); -1 when unknown.
int reader_descriptor(const std::string &path, long long &size) {
  struct stat file;
  if (path == "-" || stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return -1;
  size = static_cast<long long>(file.st_size);
  int found = -1;
  if (DIR *fds = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(fds)) {
      struct stat open_file;
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd == dirfd(fds)) continue;
      if (fstat(fd, &open_file) == 0 && open_file.st_dev == file.st_dev &&
          open_file.st_ino == file.st_ino)
        found = fd;
    }
    closedir(fds);
  }
  return found;
}

const std::string &genome_input(const batch_options &o) {
  return !o.vcf.empty() ? o.vcf : !o.sync.empty() ? o.sync : o.table;
}

sync_reader *open_sync_file(site_stream &in, const batch_options &o,
                            const std::map<std::string, int> &sizes, pool_set &pools) {
  std::string shown = o.sync == "-" ? "standard input" : escape_name(o.sync);
  errno = 0;
  in.sync_file = open_text_for_reading(o.sync);
  if (in.sync_file == nullptr)
    throw run_error(error_kind::cannot_open,
                    "cannot open " + shown + ": " + std::strerror(errno != 0 ? errno : EIO));
  return open_sync(in.sync_file, shown, o.samples, o.exclude_samples, o.filter, sizes,
                   o.pool_sizes, pools);
}

void close_input(site_stream &in) {
  close_vcf(in.vcf);
  close_sync(in.sync);
  if (in.sync_file != nullptr) std::fclose(in.sync_file);
  in = site_stream();
}

// The pools and their sites; 0 with the message on the error stream.
int open_window_input(window_input &w) {
  const batch_options &o = *w.options;
  std::string reading = "--pool-sizes " + escape_name(o.pool_sizes);
  try {
    std::map<std::string, int> sizes;
    if (!o.pool_sizes.empty()) sizes = read_pool_size_file(o.pool_sizes);
    reading = o.vcf.empty() ? "--table " + escape_name(o.table) : "--vcf " + escape_name(o.vcf);
    if (!o.vcf.empty()) {
      w.in.vcf = open_vcf(o.vcf,
                          {o.regions, o.samples, o.exclude_samples, o.filters, o.filter,
                           o.method_ml},
                          sizes, o.pool_sizes, w.pools);
      if (o.regions.empty()) w.fd = reader_descriptor(o.vcf, w.file_size);
    } else if (!o.sync.empty()) {
      w.in.sync = open_sync_file(w.in, o, sizes, w.pools);
      w.fd = reader_descriptor(o.sync, w.file_size);
    } else {
      read_long_table(o.table, sizes, o.filter, w.pools, w.in.table, &w.in.table_depth);
    }
    if (w.pools.names.size() < 2)
      throw run_error(error_kind::refused,
                      (genome_input(o) == "-" ? "standard input" : escape_name(genome_input(o))) +
                          ": " +
                          std::to_string(w.pools.names.size()) + " pools, but at least 2 are needed");
    if (!o.method_ml) {
      std::string why = maxent_study_refusal(w.pools);
      if (!why.empty()) throw run_error(error_kind::refused, why);
    }
  } catch (const run_error &e) {
    std::fprintf(stderr, "pooledhap-batch: %s\n", e.what());
    return 0;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "pooledhap-batch: out of memory while reading %s; no table was replaced\n",
                 reading.c_str());
    return 0;
  }
  return 1;
}

// Groups of counts, each begun by its lead, on lines that fit 80 columns
// beside "pooledhap-batch: "; a line goes on, indented, where one is full.
std::string wrapped_lines(const std::vector<std::vector<std::string>> &groups) {
  const std::size_t width = 80 - std::strlen("pooledhap-batch: ");
  std::string text;
  for (const std::vector<std::string> &items : groups) {
    std::string line = items[0];
    for (std::size_t k = 1; k < items.size(); k++) {
      std::string item = items[k] + (k + 1 < items.size() ? "," : "");
      if (line.size() + 1 + item.size() > width && line.size() > items[0].size()) {
        text += (text.empty() ? "" : "\n") + line;
        line = "  " + item;
      } else {
        line += (line.back() == ' ' ? "" : " ") + item;
      }
    }
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

// The input at the end: the pools used, what was used, passed over,
// unreadable, and the values the depth bounds removed.
std::string tally_lines(const window_input &w, long long windows) {
  const batch_options &o = *w.options;
  if (w.in.vcf != nullptr)
    for (const std::string &warning : vcf_take_warnings(w.in.vcf))
      std::fprintf(stderr, "pooledhap-batch: warning: %s\n", warning.c_str());
  std::string made = std::to_string(windows) + (windows == 1 ? " window" : " windows");
  if (o.ld_distance > 0)
    made = std::to_string(w.pairs_written) + " pairs within " + std::to_string(o.ld_distance) +
           " bp";
  std::string pools = std::to_string(w.pools.names.size()) + " pools used";
  std::string name = escape_name(genome_input(o)) + ":";
  std::vector<std::vector<std::string>> groups;
  depth_removals depth = w.in.table_depth;
  if (w.in.vcf == nullptr && w.in.sync == nullptr) {
    if (o.quiet) return "";
    groups.push_back({name, pools, std::to_string(w.in.table.size()) + " sites used", made});
  } else {
    const input_tally &t = w.in.vcf != nullptr ? vcf_counts(w.in.vcf) : sync_counts(w.in.sync);
    if (o.quiet && t.bad == 0) return "";
    depth = t.depth;
    std::string values = w.in.vcf != nullptr ? std::string("FORMAT/") + vcf_field(w.in.vcf)
                                             : std::string("A:T:C:G:N:DEL counts");
    groups.push_back({name,
                      std::to_string(t.records) + (w.in.vcf != nullptr ? " records" : " lines"),
                      pools, std::to_string(t.sites) + " biallelic SNPs used",
                      "values from " + values, made});
    std::vector<std::string> skipped = {"skipped",
                                        std::to_string(t.multiallelic) + " multi-allelic"};
    if (w.in.vcf != nullptr) skipped.push_back(std::to_string(t.filtered) + " by FILTER");
    for (std::string item : {std::to_string(t.rare) + " below --min-maf",
                             std::to_string(t.bad) + " unreadable",
                             std::to_string(t.not_snp) + " other (indel, symbolic, no alternate)",
                             std::to_string(t.shared) + " at a position shared with another record",
                             std::to_string(t.no_value) + " without a value in any pool"})
      skipped.push_back(item);
    groups.push_back(skipped);
  }
  if (o.filter.bounds_depth())
    groups.push_back({"values removed:", std::to_string(depth.below) + " by --min-depth",
                      std::to_string(depth.above) + " by --max-depth",
                      std::to_string(depth.unknown) + " without a read depth"});
  return wrapped_lines(groups);
}

void write_window_headers(std::FILE *const *t, const batch_options &options) {
  if (t[table_haplotypes] != nullptr) write_window_haplotype_header(t[table_haplotypes], options);
  if (t[table_summary] != nullptr) write_window_summary_header(t[table_summary]);
  if (t[table_ld] != nullptr) write_window_ld_header(t[table_ld]);
  if (t[table_alleles] != nullptr) write_window_allele_header(t[table_alleles]);
  if (t[table_windows] != nullptr) write_window_table_header(t[table_windows]);
}

void write_window_rows(std::FILE *const *t, const pipeline_job &j, const batch_options &options) {
  write_window_haplotype_rows(t[table_haplotypes], j.data, j.result, options);
  if (t[table_summary] != nullptr)
    write_window_summary_row(t[table_summary], j.data, j.result, j.skipped);
  if (t[table_ld] != nullptr) write_window_ld_rows(t[table_ld], j.data, j.result);
  if (t[table_alleles] != nullptr) write_window_allele_rows(t[table_alleles], j.data, j.result);
  if (t[table_windows] != nullptr) write_window_table_rows(t[table_windows], j.data);
}

// The files no table may replace: the input with its index, and the sizes.
std::vector<std::string> window_inputs(const batch_options &o) {
  std::vector<std::string> inputs;
  if (!o.vcf.empty() && o.vcf != "-")
    for (const char *suffix : {"", ".tbi", ".csi"}) inputs.push_back(o.vcf + suffix);
  if (!o.table.empty() && o.table != "-") inputs.push_back(o.table);
  if (!o.sync.empty() && o.sync != "-") inputs.push_back(o.sync);
  if (!o.pool_sizes.empty()) inputs.push_back(o.pool_sizes);
  return inputs;
}

}  // namespace

int run_windows(const batch_options &options) {
  window_input w;
  w.options = &options;
  w.cutter.L = options.window;
  w.cutter.S = options.step > 0 ? options.step : options.window;
  job_source source;
  source.noun = "window";
  source.lookahead = 8192;
  source.progress_every = 16;
  source.max_examples = options.quiet ? 0 : 3;
  source.inputs = window_inputs(options);
  source.write_headers = [&options](std::FILE *const *t) { write_window_headers(t, options); };
  if (int status = refuse_outputs(options, source)) return status;
  if (!open_window_input(w)) {
    close_input(w.in);
    return 2;
  }
  int N = static_cast<int>(w.pools.names.size());
  if (w.in.vcf == nullptr && w.in.sync == nullptr)
    source.total = windows_in_table(w.in.table, w.cutter.L, w.cutter.S);
  source.largest_need = window_need(options, N, options.window, 1);
  source.next = [&w, &options](pipeline_job &j) {
    if (!next_window(w, j)) return 0;
    plan_window(j, options);
    return 1;
  };
  source.need = [&options](const pipeline_job &j, int threads) {
    return window_need(options, j.N, j.L, threads);
  };
  source.run = [&w, &options](pipeline_job &j, data_set_progress *progress) {
    run_window(j.data, w.pools.names, options, progress, j.result);
  };
  source.write_rows = [&options](std::FILE *const *t, const pipeline_job &j) {
    write_window_rows(t, j, options);
  };
  source.fraction_read = [&w] { return share_read(w); };
  source.closing_line = [&w](long long windows) { return tally_lines(w, windows); };
  int status = run_pipeline(options, source);
  close_input(w.in);
  return status;
}

int run_distance_pairs(const batch_options &options) {
  window_input w;
  w.options = &options;
  w.pairs.cutter.distance = options.ld_distance;
  job_source source;
  source.noun = "SNP";
  source.lookahead = 256;
  source.progress_every = 64;
  source.max_examples = options.quiet ? 0 : 3;
  source.inputs = window_inputs(options);
  source.write_headers = [](std::FILE *const *t) {
    if (t[table_summary] != nullptr) write_window_summary_header(t[table_summary]);
    if (t[table_ld] != nullptr) write_pair_distance_header(t[table_ld]);
  };
  if (int status = refuse_outputs(options, source)) return status;
  if (!open_window_input(w)) {
    close_input(w.in);
    return 2;
  }
  for (const genome_site &site : w.in.table)
    if (site.marker.pos < 0) {
      close_input(w.in);
      return refuse(escape_name(options.table) +
                        ": --ld-distance needs each site's position (columns chrom and pos)",
                    2);
    }
  source.largest_need = 8LL << 20;
  source.next = [&w](pipeline_job &j) {
    if (!next_pair_job(w, j)) return 0;
    plan_pairs(j);
    return 1;
  };
  source.need = [](const pipeline_job &j, int) {
    return (8LL << 20) + static_cast<long long>(j.N) * 64;
  };
  source.run = [&options](pipeline_job &j, data_set_progress *) {
    run_pairs(j.data, options, j.result);
  };
  source.write_rows = [&w](std::FILE *const *t, const pipeline_job &j) {
    if (t[table_summary] != nullptr)
      write_window_summary_row(t[table_summary], j.data, j.result, j.skipped);
    std::fputs(j.result.pair_rows.c_str(), t[table_ld]);
    if (j.result.status == data_set_ok) w.pairs_written += j.data.L - 1;
  };
  source.fraction_read = [&w] { return share_read(w); };
  source.closing_line = [&w](long long jobs) { return tally_lines(w, jobs); };
  int status = run_pipeline(options, source);
  close_input(w.in);
  return status;
}
