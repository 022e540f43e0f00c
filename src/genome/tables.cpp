// The two text inputs of the genome path: the pool sizes and the long table.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>

#include "genome.h"

namespace {

std::vector<std::string> split_fields(const std::string &line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.push_back("");
  return fields;
}

std::vector<std::string> split_blanks(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

void drop_carriage_return(std::string &line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

int parse_whole(const std::string &text, long long low, long long high, long long &value) {
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return 0;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return 0;
  value = v;
  return 1;
}

// Decimal numbers only: no words for infinity, no hexadecimal.
int parse_decimal(const std::string &text, double &value) {
  if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) return 0;
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != '\0') return 0;
  value = v;
  return 1;
}

const long long largest_pool = 1073741823;  // 2n stays in 32 bits

struct table_columns {
  int pool = -1, marker = -1, count = -1, size = -1, freq = -1, chrom = -1, pos = -1, ref = -1,
      alt = -1;
};

int find_columns(const std::vector<std::string> &header, table_columns &c, std::string &missing) {
  std::map<std::string, int *> wanted = {{"pool", &c.pool},   {"marker", &c.marker},
                                         {"count", &c.count}, {"size", &c.size},
                                         {"freq", &c.freq},   {"chrom", &c.chrom},
                                         {"pos", &c.pos},     {"ref", &c.ref},
                                         {"alt", &c.alt}};
  for (std::size_t k = 0; k < header.size(); k++) {
    auto found = wanted.find(header[k]);
    if (found != wanted.end()) *found->second = static_cast<int>(k);
  }
  if (c.pool < 0) missing = "pool";
  else if (c.marker < 0) missing = "marker";
  else if (c.count < 0 && c.freq < 0) missing = "count (with size) or freq";
  else if (c.count >= 0 && c.size < 0) missing = "size (for count)";
  return missing.empty();
}

struct table_state {
  std::map<std::string, int> pool_index, marker_index;
  pool_set pools;
  std::vector<pool_marker> markers;
  std::vector<std::map<int, double>> values;  // per marker: pool -> count
};

int pool_of(table_state &t, const std::string &name, int size, std::string &why) {
  auto found = t.pool_index.find(name);
  if (found == t.pool_index.end()) {
    int i = static_cast<int>(t.pools.names.size());
    t.pool_index[name] = i;
    t.pools.names.push_back(name);
    t.pools.size.push_back(size);
    return i;
  }
  if (t.pools.size[found->second] != size) {
    why = "pool " + name + " has size " + std::to_string(size) + " here but " +
          std::to_string(t.pools.size[found->second]) + " before";
    return -1;
  }
  return found->second;
}

int marker_of(table_state &t, const pool_marker &m, std::string &why) {
  auto found = t.marker_index.find(m.id);
  if (found == t.marker_index.end()) {
    int j = static_cast<int>(t.markers.size());
    t.marker_index[m.id] = j;
    t.markers.push_back(m);
    t.values.emplace_back();
    return j;
  }
  const pool_marker &seen = t.markers[found->second];
  if (seen.chrom != m.chrom || seen.pos != m.pos || seen.ref != m.ref || seen.alt != m.alt) {
    why = "marker " + m.id + " has another chrom, pos, ref or alt than before";
    return -1;
  }
  return found->second;
}

std::string field_at(const std::vector<std::string> &f, int k) {
  return k >= 0 && k < static_cast<int>(f.size()) ? f[k] : std::string();
}

int is_missing(const std::string &text) { return text.empty() || text == "NA" || text == "."; }

// One data line into the state; returns 0 with `why` set when it is refused.
int read_table_row(const std::vector<std::string> &f, const table_columns &c,
                   const std::map<std::string, int> &sizes, table_state &t, std::string &why) {
  std::string pool = field_at(f, c.pool);
  pool_marker m;
  m.id = field_at(f, c.marker);
  if (pool.empty() || m.id.empty()) return why = "pool and marker must not be empty", 0;
  long long size = -1, v;
  if (c.size >= 0 && !is_missing(field_at(f, c.size))) {
    if (!parse_whole(field_at(f, c.size), 1, largest_pool, size))
      return why = "size '" + field_at(f, c.size) + "' is not a whole number of individuals", 0;
  } else {
    auto known = sizes.find(pool);
    if (known == sizes.end())
      return why = "pool " + pool + " has no size (a size column, or --pool-sizes)", 0;
    size = known->second;
  }
  m.chrom = field_at(f, c.chrom);
  if (c.pos >= 0 && !is_missing(field_at(f, c.pos))) {
    if (!parse_whole(field_at(f, c.pos), 0, std::numeric_limits<long long>::max(), v))
      return why = "pos '" + field_at(f, c.pos) + "' is not a position", 0;
    m.pos = v;
  }
  m.ref = field_at(f, c.ref);
  m.alt = field_at(f, c.alt);
  double value = std::numeric_limits<double>::quiet_NaN();
  if (c.count >= 0) {
    std::string text = field_at(f, c.count);
    if (!is_missing(text)) {
      if (!parse_whole(text, 0, 2 * size, v))
        return why = "count '" + text + "' is not an allele count from 0 to " +
                     std::to_string(2 * size), 0;
      value = static_cast<double>(v);
    }
  } else {
    std::string text = field_at(f, c.freq);
    double x;
    if (!is_missing(text)) {
      if (!parse_decimal(text, x) || !(x >= 0.0 && x <= 1.0))
        return why = "freq '" + text + "' is not a frequency between 0 and 1", 0;
      value = 2.0 * (static_cast<double>(size) * x);
    }
  }
  int i = pool_of(t, pool, static_cast<int>(size), why);
  if (i < 0) return 0;
  int j = marker_of(t, m, why);
  if (j < 0) return 0;
  if (!t.values[j].emplace(i, value).second)
    return why = "pool " + pool + " and marker " + m.id + " come twice", 0;
  return 1;
}

// Chromosomes in the order first seen, positions ascending; markers without
// both keep their order of first appearance.
std::vector<int> site_order(const table_state &t, int by_position) {
  std::vector<int> order(t.markers.size());
  std::iota(order.begin(), order.end(), 0);
  if (!by_position) return order;
  std::map<std::string, int> chrom_rank;
  for (const pool_marker &m : t.markers) chrom_rank.emplace(m.chrom, chrom_rank.size());
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const pool_marker &x = t.markers[a], &y = t.markers[b];
    int ra = chrom_rank.at(x.chrom), rb = chrom_rank.at(y.chrom);
    return ra != rb ? ra < rb : x.pos < y.pos;
  });
  return order;
}

}  // namespace

int read_pool_size_file(const std::string &path, std::map<std::string, int> &sizes,
                    std::string &message) {
  std::ifstream in(path);
  if (!in) return message = "cannot open " + path + ": " + std::strerror(errno), 1;
  std::string line;
  long long number = 0, v;
  while (std::getline(in, line)) {
    number++;
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> f = split_blanks(line);
    if (f.empty()) continue;
    int is_number = f.size() == 2 && parse_whole(f[1], 1, largest_pool, v);
    if (!is_number && number == 1 && f.size() == 2) continue;  // a header
    if (!is_number)
      return message = path + ": line " + std::to_string(number) +
                       ": expected a sample name and its individuals (1 to " +
                       std::to_string(largest_pool) + ")", 1;
    if (!sizes.emplace(f[0], static_cast<int>(v)).second)
      return message = path + ": line " + std::to_string(number) + ": sample " + f[0] +
                       " comes twice", 1;
  }
  if (in.bad()) return message = path + ": cannot be read", 1;
  return 0;
}

int read_long_table(const std::string &path, const std::map<std::string, int> &sizes,
                    pool_set &pools, std::vector<genome_site> &sites, std::string &message) {
  std::ifstream in(path);
  if (!in) return message = "cannot open " + path + ": " + std::strerror(errno), 1;
  std::string line;
  if (!std::getline(in, line)) return message = path + ": empty, no header line", 1;
  drop_carriage_return(line);
  table_columns c;
  std::string missing;
  if (!find_columns(split_fields(line, '\t'), c, missing))
    return message = path + ": line 1: the header has no column " + missing, 1;
  table_state t;
  long long number = 1;
  while (std::getline(in, line)) {
    number++;
    drop_carriage_return(line);
    if (line.empty()) continue;
    std::string why;
    if (!read_table_row(split_fields(line, '\t'), c, sizes, t, why))
      return message = path + ": line " + std::to_string(number) + ": " + why, 1;
  }
  if (in.bad()) return message = path + ": cannot be read", 1;
  if (t.markers.empty()) return message = path + ": no data lines", 1;
  pools = t.pools;
  int N = static_cast<int>(pools.names.size());
  sites.clear();
  for (int j : site_order(t, c.chrom >= 0 && c.pos >= 0)) {
    genome_site site;
    site.marker = t.markers[j];
    site.count.assign(N, std::numeric_limits<double>::quiet_NaN());
    for (const auto &v : t.values[j]) site.count[v.first] = v.second;
    sites.push_back(std::move(site));
  }
  return 0;
}
