// The folders' job source: the folders of the command line and the lists,
// sorted by their names as the tables show them and cut to the shard, each
// planned from its para.txt (expected work and peak memory) before the run.
// The pipeline runs them; this file names them, refuses a folder named
// twice, and writes their rows.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits.h>
#include <string>
#include <vector>

#include "batch_pipeline.h"
#include "io.h"
#include "model.h"

namespace {

// Sorted by the names as the tables show them, so that a table sorted by
// its first column (LC_ALL=C) is in this order; then every shard_count-th.
std::vector<std::string> shard_of(const batch_options &options) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const std::string &name : options.folders) sorted.push_back({escape_name(name), name});
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> mine;
  for (std::size_t i = 0; i < sorted.size(); i++)
    if (i % static_cast<std::size_t>(options.shard_count) ==
        static_cast<std::size_t>(options.shard_index))
      mine.push_back(sorted[i].second);
  return mine;
}

// The first stage takes about N·H·L² steps, each refinement iteration about
// H·M, and a refinement some hundreds of iterations.
double expected_cost(int N, int L) {
  double H = static_cast<double>(power_of_two(L)), M = constraint_count(L);
  return H * (static_cast<double>(N) * L * L + 300.0 * M) + 300.0 * M * M;
}

void plan_job(pipeline_job &j) {
  j.shown = escape_name(j.name);
  j.scanned = scan_parameters(j.name, j.n, j.N, j.L);
  if (!j.scanned) return;
  j.needs = "para.txt: " + std::to_string(j.L) + (j.L == 1 ? " locus and " : " loci and ") +
            std::to_string(j.N) + " pools";
  j.cost = expected_cost(j.N, j.L);
  j.result_bytes = 2 * static_cast<long long>(power_of_two(j.L)) * 8;
}

// The inputs the outputs must not replace.
std::vector<std::string> input_files(const std::vector<std::string> &folders) {
  std::vector<std::string> inputs;
  for (const std::string &folder : folders) {
    std::string base = folder.back() == '/' ? folder : folder + "/";
    inputs.push_back(base + "para.txt");
    inputs.push_back(base + "real_data.txt");
    inputs.push_back(base + "pool_sizes.txt");
  }
  return inputs;
}

// Two names of one folder would run it twice under two keys.
std::string duplicate_folder(const std::vector<pipeline_job> &jobs) {
  std::vector<std::pair<std::string, std::size_t>> real;
  for (std::size_t i = 0; i < jobs.size(); i++) {
    char resolved[PATH_MAX];
    real.push_back({realpath(jobs[i].name.c_str(), resolved) != nullptr
                        ? std::string(resolved)
                        : "\x01" + jobs[i].name,  // missing: only the same name repeats it
                    i});
  }
  std::sort(real.begin(), real.end());
  for (std::size_t k = 1; k < real.size(); k++)
    if (real[k].first == real[k - 1].first) {
      std::size_t a = std::min(real[k - 1].second, real[k].second),
                  b = std::max(real[k - 1].second, real[k].second);
      if (jobs[a].name == jobs[b].name) return "folder " + jobs[a].shown + " is named twice";
      return "folders " + jobs[a].shown + " and " + jobs[b].shown + " are the same folder";
    }
  return "";
}

void write_folder_headers(std::FILE *const *t, const batch_options &options) {
  if (t[table_haplotypes] != nullptr) write_haplotype_header(t[table_haplotypes], options);
  if (t[table_summary] != nullptr) write_summary_header(t[table_summary]);
  if (t[table_ld] != nullptr) write_ld_header(t[table_ld]);
  if (t[table_alleles] != nullptr) write_allele_header(t[table_alleles]);
}

void write_folder_rows(std::FILE *const *t, const pipeline_job &j, const batch_options &options) {
  write_haplotype_rows(t[table_haplotypes], j.name, j.result, options);
  if (t[table_summary] != nullptr) write_summary_row(t[table_summary], j.name, j.result);
  if (t[table_ld] != nullptr) write_ld_rows(t[table_ld], j.name, j.result);
  if (t[table_alleles] != nullptr) write_allele_rows(t[table_alleles], j.name, j.result);
}

}  // namespace

int run_batch(const batch_options &options) {
  std::vector<pipeline_job> planned;
  for (const std::string &name : shard_of(options)) {
    planned.emplace_back();
    planned.back().name = name;
    plan_job(planned.back());
  }
  std::string problem = duplicate_folder(planned);
  if (!problem.empty()) return refuse(problem, 2);
  job_source source;
  source.noun = "folder";
  source.lookahead = 0;  // as many as are weighed for their cost
  source.total = static_cast<long long>(planned.size());
  source.names_known = 1;
  std::vector<std::string> given;
  for (const pipeline_job &j : planned) {
    given.push_back(j.name);
    source.names.push_back(j.shown);
    source.largest_need = std::max(source.largest_need, j.scanned ? peak_memory_bytes(j.N, j.L, 1) : 0);
  }
  source.inputs = input_files(given);
  std::size_t next = 0;
  source.next = [&](pipeline_job &j) {
    if (next >= planned.size()) return 0;
    j = std::move(planned[next++]);
    return 1;
  };
  source.need = [](const pipeline_job &j, int threads) {
    return j.scanned ? peak_memory_bytes(j.N, j.L, threads) : 0LL;
  };
  source.run = [&options](pipeline_job &j, data_set_progress *progress) {
    run_data_set(j.name, options, progress, j.result);
  };
  source.write_headers = [&options](std::FILE *const *t) { write_folder_headers(t, options); };
  source.write_rows = [&options](std::FILE *const *t, const pipeline_job &j) {
    write_folder_rows(t, j, options);
  };
  if (int status = refuse_outputs(options, source)) return status;
  if (planned.empty())
    std::fprintf(stderr, "pooledhap-batch: shard %d/%d holds none of the %zu folders; the "
                         "tables have their header only\n",
                 options.shard_index, options.shard_count, options.folders.size());
  return run_pipeline(options, source);
}
