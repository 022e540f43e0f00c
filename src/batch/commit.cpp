// The tables' commit in the shared pipeline: what the tables may not
// replace (an input, another output, another run's rows), checked before
// the run and again once its windows are known.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "batch_pipeline_state.h"

std::uint64_t name_hash(const std::string &name) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
}

namespace {

// The header a table of this run starts with.
std::string header_text(const job_source &source, int kind) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *memory = open_memstream(&text, &size);
  if (memory == nullptr) throw std::bad_alloc();
  std::FILE *tables[table_kinds] = {};
  tables[kind] = memory;
  source.write_headers(tables);
  std::fclose(memory);
  std::string header = text != nullptr ? text : "";
  std::free(text);
  return header;
}

// A table is replaced only by a run that has every row it holds: rows of
// folders or windows this run does not have would be lost (a list cut into
// pieces by xargs, a different shard or region, a typing error). Anything
// else under the name is no table of this kind and is left alone. With
// `names` null only the header is checked.
std::string replaced_rows(const std::string &path, const std::string &header, const char *noun,
                          const std::vector<std::uint64_t> *names) {
  if (is_standard_output(path)) return "";
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return "";
  std::FILE *file = open_table_for_reading(path);
  if (file == nullptr) return "";
  std::string line, problem;
  int c, first = 1;
  while (problem.empty() && (c = std::getc(file)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (first) {
      if (line + "\n" != header)
        problem = escape_name(path) + " exists and is not a table that this run writes";
      first = 0;
    } else if (names != nullptr) {
      std::string key = line.substr(0, line.find('\t'));
      if (!std::binary_search(names->begin(), names->end(), name_hash(key)))
        problem = escape_name(path) + " holds rows of " + noun + " " + key +
                  ", which this run does not have; they would be lost";
    }
    line.clear();
  }
  if (problem.empty() && (first || !line.empty()))
    problem = escape_name(path) + " exists and is not a table that this run writes";
  std::fclose(file);
  if (!problem.empty())
    problem += names != nullptr && std::strcmp(noun, "folder") == 0
                   ? " (remove it, name another file, or give every folder, e.g. with --folders-from)"
                   : " (remove it or name another file)";
  return problem;
}

}  // namespace

std::string replaced_tables(const batch_options &options, const job_source &source,
                            const std::vector<std::uint64_t> *names) {
  std::vector<std::string> paths = table_paths(options);
  for (int t = 0; t < table_kinds; t++) {
    if (paths[t].empty()) continue;
    std::string problem = replaced_rows(paths[t], header_text(source, t), source.noun, names);
    if (!problem.empty()) return problem;
  }
  return "";
}

int refuse(const std::string &message, int status) {
  std::fprintf(stderr, "pooledhap-batch: %s\n", message.c_str());
  return status;
}

std::vector<std::string> table_paths(const batch_options &options) {
  std::vector<std::string> paths(table_kinds);
  // Pairs within a distance have no haplotype table.
  paths[table_haplotypes] = !options.output.empty() ? options.output
                            : options.ld_distance > 0 ? ""
                                                      : "-";
  paths[table_summary] = options.summary;
  paths[table_ld] = options.ld;
  paths[table_alleles] = options.alleles;
  paths[table_windows] = options.windows;
  return paths;
}

int refuse_outputs(const batch_options &options, const job_source &source) {
  std::vector<std::string> outputs;
  for (const std::string &path : table_paths(options))
    if (!path.empty()) outputs.push_back(path);
  std::string problem = output_conflict(outputs, source.inputs);
  if (!problem.empty()) return refuse(problem, 2);
  std::vector<std::uint64_t> names;
  if (source.names_known) {
    for (const std::string &name : source.names) names.push_back(name_hash(name));
    std::sort(names.begin(), names.end());
  }
  problem = replaced_tables(options, source, source.names_known ? &names : nullptr);
  if (!problem.empty()) return refuse(problem, 2);
  return 0;
}
