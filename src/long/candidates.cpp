// The candidate lists of a long window: children fitted level by level and
// chained into the list of the window (long_window.h: Levels, Join).
#include <algorithm>
#include <map>
#include <utility>

#include "long_window.h"

namespace {

struct chain {
  std::uint64_t bits;
  double score;
};

// Highest score first; a tie goes to the lower haplotype, so the order never
// depends on how the chains were made.
void rank_chains(std::vector<chain> &chains, std::size_t most) {
  std::sort(chains.begin(), chains.end(), [](const chain &a, const chain &b) {
    return a.score != b.score ? a.score > b.score : a.bits < b.bits;
  });
  if (chains.size() > most) chains.resize(most);
}

std::uint64_t low_bits(int count) { return count >= 64 ? ~0ULL : (1ULL << count) - 1; }

// The child's haplotypes that enter the join: those of frequency at least
// seed_least, or its most frequent one when none is.
std::vector<chain> seeds(const candidate_list &c) {
  std::vector<chain> kept;
  for (std::size_t k = 0; k < c.haplotypes.size(); k++)
    if (c.frequency[k] >= long_settings.seed_least) kept.push_back({c.haplotypes[k], c.frequency[k]});
  if (kept.empty())
    for (std::size_t k = 0; k < c.haplotypes.size(); k++)
      if (kept.empty() || c.frequency[k] > kept[0].score) kept.assign(1, {c.haplotypes[k], c.frequency[k]});
  rank_chains(kept, kept.size());
  return kept;
}

// The chains extended by child c (at offset `at` in the window) sharing
// `shared` SNPs with them; with `any` set, every agreeing extension is kept
// whatever its score.
std::vector<chain> extend(const std::vector<chain> &chains, const std::vector<chain> &child, int at,
                          int shared, int any) {
  std::uint64_t mask = low_bits(shared);
  std::map<std::uint64_t, double> marginal;  // the child's mass by shared alleles
  for (const chain &h : child) marginal[h.bits & mask] += h.score;
  std::vector<chain> next;
  for (const chain &s : chains) {
    std::uint64_t pattern = (s.bits >> at) & mask;
    for (const chain &h : child) {
      if ((h.bits & mask) != pattern) continue;
      double score = s.score * h.score / marginal[pattern];
      if (any || score >= long_settings.join_least) next.push_back({s.bits | (h.bits << at), score});
    }
  }
  return next;
}

}  // namespace

void join_candidates(const std::vector<candidate_list> &children, std::vector<std::uint64_t> &out,
                     std::vector<double> &score) {
  int base = children.front().start;
  std::vector<chain> chains = seeds(children.front());
  int end = children.front().start + children.front().width;
  for (std::size_t t = 1; t < children.size(); t++) {
    const candidate_list &c = children[t];
    int at = c.start - base, shared = end - c.start;
    std::vector<chain> child = seeds(c);
    std::vector<chain> next = extend(chains, child, at, shared, 0);
    if (next.empty()) next = extend(chains, child, at, shared, 1);
    if (next.empty()) {
      // no child haplotype agrees with any chain: the best chain goes on
      // with the child's most frequent alleles beyond the shared SNPs
      std::uint64_t beyond = child[0].bits & ~low_bits(shared);
      next.push_back({chains[0].bits | (beyond << at), chains[0].score * child[0].score});
    }
    rank_chains(next, long_settings.beam_width);
    chains = std::move(next);
    end = c.start + c.width;
  }
  rank_chains(chains, long_settings.most_candidates);
  out.clear();
  score.clear();
  for (const chain &s : chains) {
    out.push_back(s.bits);
    score.push_back(s.score);
  }
}

namespace {

// The SNPs [start, start + width) of the data.
pool_data slice(const pool_data &data, int start, int width) {
  pool_data part;
  part.N = data.N;
  part.L = width;
  part.pool_size = data.pool_size;
  part.count.resize(static_cast<std::size_t>(data.N) * width);
  if (!data.depth.empty()) part.depth.resize(part.count.size());
  for (int i = 0; i < data.N; i++)
    for (int j = 0; j < width; j++) {
      std::size_t from = static_cast<std::size_t>(i) * data.L + start + j;
      part.count[static_cast<std::size_t>(i) * width + j] = data.count[from];
      if (!data.depth.empty()) part.depth[static_cast<std::size_t>(i) * width + j] = data.depth[from];
    }
  return part;
}

int child_width(int width) {
  int c = long_settings.base_width;
  while (2 * c < width) c *= 2;
  return c;
}

std::vector<int> child_starts(int width, int c) {
  std::vector<int> starts;
  for (int s = 0; s + c < width; s += c / 2) starts.push_back(s);
  starts.push_back(width - c);
  return starts;
}

typedef std::map<std::pair<int, int>, candidate_list> level_cache;

void fit_list(const pool_data &part, const std::vector<std::uint64_t> &haplotypes,
              const std::vector<double> &score, int standard_errors, long_fit &fit) {
  double total = 0.0;
  for (double s : score) total += s;
  std::vector<double> start(score.size());
  for (std::size_t k = 0; k < score.size(); k++) start[k] = score[k] / total;
  fit_candidates(part, haplotypes, start.data(), standard_errors, fit,
                 standard_errors ? long_settings.gradient_tolerance : long_settings.child_tolerance);
}

const candidate_list &segment(const pool_data &data, int start, int width, double prior_sd, level_cache &cache);

// The joined list of the SNPs [start, start + width), from its children.
void joined_list(const pool_data &data, int start, int width, double prior_sd, level_cache &cache,
                 std::vector<std::uint64_t> &haplotypes, std::vector<double> &score) {
  int c = child_width(width);
  std::vector<candidate_list> children;
  for (int s : child_starts(width, c)) children.push_back(segment(data, start + s, c, prior_sd, cache));
  join_candidates(children, haplotypes, score);
}

const candidate_list &segment(const pool_data &data, int start, int width, double prior_sd, level_cache &cache) {
  auto found = cache.find({start, width});
  if (found != cache.end()) return found->second;
  candidate_list list;
  list.start = start;
  list.width = width;
  pool_data part = slice(data, start, width);
  if (width <= long_settings.base_width) {
    ml_options options;
    options.standard_errors = 0;
    if (prior_sd != 0.0) options.prior_sd = prior_sd;
    ml_estimate fit;
    fit_ml(part, options, fit);
    for (std::size_t h = 0; h < fit.p.size(); h++) {
      list.haplotypes.push_back(h);
      list.frequency.push_back(fit.p[h]);
    }
  } else {
    std::vector<double> score;
    joined_list(data, start, width, prior_sd, cache, list.haplotypes, score);
    long_fit fit;
    fit_list(part, list.haplotypes, score, 0, fit);
    list.frequency = fit.p;
  }
  return cache.emplace(std::make_pair(start, width), std::move(list)).first->second;
}

}  // namespace

void estimate_long_window(const pool_data &data, double prior_sd, long_estimate &out) {
  level_cache cache;
  std::vector<double> score;
  joined_list(data, 0, data.L, prior_sd, cache, out.haplotypes, score);
  out.listed_mass = 0.0;
  for (double s : score) out.listed_mass += s;
  fit_list(data, out.haplotypes, score, 1, out.fit);
}
