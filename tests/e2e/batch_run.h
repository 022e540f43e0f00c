// Runs the real pooledhap-batch on real folders and reads its tables.
#ifndef POOLEDHAP_TEST_BATCH_RUN_H
#define POOLEDHAP_TEST_BATCH_RUN_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

// The binary in dir with args, standard input empty, both output streams
// captured; a test may change the setup before it runs it.
inline process_setup batch_setup(const std::string &dir, const std::vector<std::string> &args,
                                 const std::string &binary = POOLEDHAP_BATCH_BIN) {
  process_setup setup;
  setup.argv = {binary};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  setup.dir = dir;
  setup.in = stream::null;
  return setup;
}

inline batch_run run_batch_in(const std::string &dir, const std::vector<std::string> &args,
                              const std::string &binary = POOLEDHAP_BATCH_BIN) {
  return run_process(batch_setup(dir, args, binary));
}

inline std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator && separator != '\n') parts.push_back("");
  return parts;
}

// The rows of a tab-separated table, header first.
inline std::vector<std::vector<std::string>> table_rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string &line : split(text, '\n')) rows.push_back(split(line, '\t'));
  return rows;
}

// The summary without its seconds column, the one thing that differs
// between two runs of the same folders.
inline std::string without_seconds(const std::string &summary) {
  std::string kept;
  std::vector<std::vector<std::string>> rows = table_rows(summary);
  std::size_t seconds = 6;  // a folder summary's; a window summary's follows its header
  if (!rows.empty())
    for (std::size_t k = 0; k < rows[0].size(); k++)
      if (rows[0][k] == "seconds") seconds = k;
  for (std::vector<std::string> row : rows) {
    if (row.size() > seconds) row.erase(row.begin() + static_cast<long>(seconds));
    for (std::size_t i = 0; i < row.size(); i++) kept += (i ? "\t" : "") + row[i];
    kept += "\n";
  }
  return kept;
}

// A progress line's drawings without the time left (", about 3 s left"),
// which a run shows once it has gone on for two seconds: the one part that
// depends on the machine's speed. A drawing cut at the terminal's width may
// end inside it, so it is taken out of each drawing on its own.
inline std::string without_time_left(const std::string &shown) {
  std::string kept;
  std::size_t from = 0;
  while (from < shown.size()) {
    std::size_t next = shown.find('\r', from + 1);
    if (next == std::string::npos) next = shown.size();
    std::string drawing = shown.substr(from, next - from);
    std::size_t at = drawing.find(", about ");
    if (at != std::string::npos) {
      std::size_t end = drawing.find(" left", at);
      std::size_t cut = end != std::string::npos ? end + 5 : drawing.find("\033[K", at);
      drawing.erase(at, (cut == std::string::npos ? drawing.size() : cut) - at);
    }
    kept += drawing;
    from = next;
  }
  return kept;
}

// The report's haplotype lines and the entropy= line, as the console wrote them.
inline std::string console_lines(const std::string &output) {
  std::string lines;
  for (const std::string &line : split(output, '\n'))
    if (line.compare(0, 9, "entropy= ") == 0 || (!line.empty() && line[0] == '['))
      lines += line + "\n";
  return lines;
}

// The same lines rebuilt from the batch program's tables.
inline std::string batch_lines(const std::vector<std::vector<std::string>> &haplotypes,
                        const std::vector<std::string> &summary, const std::string &folder) {
  char text[64];
  std::snprintf(text, sizeof text, "entropy= %lf\n", std::strtod(summary[4].c_str(), nullptr));
  std::string lines = text;
  for (const std::vector<std::string> &row : haplotypes) {
    if (row.size() != 5 || row[0] != folder) continue;
    double frequency = std::strtod(row[3].c_str(), nullptr);
    if (!(frequency >= 0.01)) continue;
    std::snprintf(text, sizeof text, "  >>%.3lf\n", frequency);
    // The table spells the haplotype "h010", the report "010".
    lines += "[" + row[1] + "]\t" + (row[2][0] == 'h' ? row[2].substr(1) : "no h: " + row[2]) + text;
  }
  return lines;
}

// A small random data set with known allele counts: two to four common
// haplotypes (or as many as asked for) and two rare ones, every locus polymorphic, 2n copies drawn per
// pool. Only the raw output of mt19937, which the standard fixes, is used,
// so every machine draws the same.
struct drawn_data_set {
  int n, N, L;
  std::vector<std::vector<int>> counts;  // N rows of L
};

inline double uniform01(std::mt19937 &rng) { return rng() / 4294967296.0; }

inline std::vector<int> draw_haplotypes(std::mt19937 &rng, int L, int common) {
  std::vector<int> haplotypes;
  for (int i = 0; i < common + 2; i++) haplotypes.push_back(static_cast<int>(rng() % (1u << L)));
  for (int j = 0; j < L; j++) {
    int ones = 0;
    for (int i = 0; i < common; i++) ones += (haplotypes[i] >> j) & 1;
    if (ones == 0 || ones == common) haplotypes[0] ^= 1 << j;
  }
  return haplotypes;
}

inline drawn_data_set draw_data_set(std::mt19937 &rng, int L, int N, int n, int common = 0) {
  drawn_data_set d{n, N, L, {}};
  if (common == 0) common = 2 + static_cast<int>(rng() % 3);
  std::vector<int> haplotypes = draw_haplotypes(rng, L, common);
  std::vector<double> cumulative;
  double total = 0;
  for (std::size_t i = 0; i < haplotypes.size(); i++) {
    total += static_cast<int>(i) < common ? 1 + 4 * uniform01(rng) : 0.05 + 0.15 * uniform01(rng);
    cumulative.push_back(total);
  }
  for (int k = 0; k < N; k++) {
    std::vector<int> row(L, 0);
    for (int copy = 0; copy < 2 * n; copy++) {
      double u = uniform01(rng) * total;
      std::size_t i = 0;
      while (i + 1 < haplotypes.size() && u >= cumulative[i]) i++;
      for (int j = 0; j < L; j++) row[j] += (haplotypes[i] >> j) & 1;
    }
    d.counts.push_back(row);
  }
  return d;
}

// Frequencies c / (2n) with six decimals (exact for the pool sizes used).
inline std::string frequency_text(const drawn_data_set &d) {
  std::string text;
  char value[32];
  for (const std::vector<int> &row : d.counts)
    for (int j = 0; j < d.L; j++) {
      std::snprintf(value, sizeof value, "%.6f", row[j] / (2.0 * d.n));
      text += value;
      text += j + 1 < d.L ? "\t" : "\n";
    }
  return text;
}

inline std::string count_text(const drawn_data_set &d) {
  std::string text;
  for (const std::vector<int> &row : d.counts)
    for (int j = 0; j < d.L; j++) text += std::to_string(row[j]) + (j + 1 < d.L ? "\t" : "\n");
  return text;
}

#endif
