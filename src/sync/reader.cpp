// Sync files, a line at a time, with the rules the VCF reader keeps: each
// chromosome one block, positions ascending within it, and every line at a
// position that more than one line holds passed over and counted.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

#include "sync.h"

namespace {

const double missing_value = std::numeric_limits<double>::quiet_NaN();
const long long largest_count = 2147483647;        // as a VCF's AD holds
const long long largest_position = 4611686018427387903LL;  // 2^62 - 1
const char base_letters[4] = {'A', 'T', 'C', 'G'};        // the sync's column order

struct sync_event {
  int status;
  genome_site site;
  std::string message;
};

// A pool's six counts, A T C G N and deletions; missing when ".".
struct base_counts {
  int missing = 1;
  long long n[6] = {0, 0, 0, 0, 0, 0};
};

}  // namespace

struct sync_reader {
  std::FILE *in = nullptr;
  std::string shown;
  int columns = 0;          // pool columns of every line
  std::vector<int> column;  // the line's column of each chosen pool
  std::vector<int> size;
  site_filter filter;
  input_tally tally;
  long long line_no = 0;
  char *buffer = nullptr;
  std::size_t capacity = 0;
  std::string pending;  // the first line, read to count the pools
  int has_pending = 0;  // 1: pending holds a line; -1: a line cut short
  std::string last_chrom, last_site;
  long long last_pos = -1;
  int started = 0;
  std::set<std::string> finished;  // chromosomes whose block has ended
  site_group group;  // the lines at the last position
  long long skipped_since_site = 0;
  std::deque<sync_event> ready;
  int ended = 0;
};

namespace {

std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = line.find('\t', start);
    parts.push_back(line.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Digits only, at most `largest`.
int parse_whole(const std::string &text, long long largest, long long &value) {
  if (text.empty() || text.size() > 19) return 0;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (value > (largest - (c - '0')) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return 1;
}

// "A:T:C:G:N:DEL" as six counts, "." or ".:.:.:.:.:." as missing.
int parse_counts(const std::string &text, base_counts &b) {
  b = base_counts();
  if (text == "." || text == ".:.:.:.:.:.") return 1;
  std::size_t start = 0;
  for (int k = 0; k < 6; k++) {
    std::size_t at = text.find(':', start);
    if ((k < 5) != (at != std::string::npos)) return 0;
    std::string part = text.substr(start, at == std::string::npos ? at : at - start);
    if (!parse_whole(part, largest_count, b.n[k])) return 0;
    start = at + 1;
  }
  b.missing = 0;
  return 1;
}

int base_index(char c) {
  c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (int k = 0; k < 4; k++)
    if (base_letters[k] == c) return k;
  return -1;
}

std::string line_place(const sync_reader &r) {
  return r.shown + ": line " + std::to_string(r.line_no);
}

std::string site_place(const sync_reader &r) { return line_place(r) + " at " + r.last_site; }

// The next line without its end; 0 at the end of the input, -1 for a last
// line without a line end (a file cut short), -2 when the read fails.
int read_line(sync_reader &r, std::string &line, std::string &message) {
  if (r.has_pending != 0) {  // the first line, read again: 1, or -1 when cut
    int status = r.has_pending;
    r.has_pending = 0;
    line = r.pending;
    return status;
  }
  errno = 0;
  ssize_t got = getline(&r.buffer, &r.capacity, r.in);
  if (got < 0) {
    if (std::ferror(r.in)) {
      message = r.shown + ": cannot be read after line " + std::to_string(r.line_no) + ": " +
                std::strerror(errno != 0 ? errno : EIO);
      return -2;
    }
    return 0;
  }
  r.line_no++;
  line.assign(r.buffer, static_cast<std::size_t>(got));
  if (line.empty() || line.back() != '\n') return -1;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return 1;
}

void push_event(sync_reader &r, int status, const std::string &message) {
  sync_event e;
  e.status = status;
  e.message = message;
  r.ready.push_back(std::move(e));
}

// The lines at one position are done: a lone SNP becomes a site; lines that
// share their position are all passed over.
void close_group(sync_reader &r) {
  sync_event e;
  if (!close_site_group(r.group, r.size, r.filter, r.tally, r.skipped_since_site, e.site)) return;
  e.status = 1;
  r.ready.push_back(std::move(e));
}

void refuse_line(sync_reader &r, const std::string &message) {
  r.tally.bad++;
  close_group(r);
  push_event(r, -1, message);
}

// The two alleles of a line, from the reads summed over the chosen pools:
// ALT the other base with the most reads. 1 with its column, else 0 with
// the tally to count the line in.
int choose_alleles(const std::vector<base_counts> &pools, int ref, int &alt,
                   long long *&tally_field, sync_reader &r) {
  long long total[6] = {0, 0, 0, 0, 0, 0};
  for (const base_counts &b : pools)
    for (int k = 0; k < 6; k++) total[k] += b.n[k];
  alt = -1;
  for (int k = 0; k < 4; k++)
    if (k != ref && (alt < 0 || total[k] > total[alt])) alt = k;
  long long third = 0;
  int ties = 0;
  for (int k = 0; k < 4; k++)
    if (k != ref && k != alt) {
      third = std::max(third, total[k]);
      ties += total[k] == total[alt];
    }
  if (total[alt] == 0 || total[5] > total[alt]) return tally_field = &r.tally.not_snp, 0;
  if (ties > 0 || third > total[ref]) return tally_field = &r.tally.multiallelic, 0;
  return 1;
}

// The site of one data line (the position already checked).
void file_line(sync_reader &r, const std::vector<std::string> &fields) {
  r.group.records++;
  int ref = fields[2].size() == 1 ? base_index(fields[2][0]) : -1;
  std::vector<base_counts> pools(r.column.size());
  for (std::size_t i = 0; i < r.column.size(); i++)
    if (!parse_counts(fields[3 + r.column[i]], pools[i])) {
      // Kept in its position's group: a readable line beside it is passed over.
      r.tally.bad++;
      r.group.bad++;
      return push_event(r, -1, site_place(r) + ": pool column " +
                                   std::to_string(r.column[i] + 1) + " is " +
                                   escape_name(fields[3 + r.column[i]]) +
                                   ", not A:T:C:G:N:DEL counts (whole numbers) or .");
    }
  if (ref < 0) {
    r.group.not_snp++;
    return;
  }
  int alt = -1;
  long long *count_in = nullptr;
  if (!choose_alleles(pools, ref, alt, count_in, r)) {
    if (count_in == &r.tally.multiallelic) r.group.multiallelic++;
    else r.group.not_snp++;
    return;
  }
  if (r.group.records > 1) return;  // shared: its values are never used
  genome_site &site = r.group.site;
  site = genome_site();
  site.marker.chrom = fields[0];
  site.marker.pos = r.last_pos;
  site.marker.id = fields[0] + ":" + fields[1];
  site.marker.ref = std::string(1, base_letters[ref]);
  site.marker.alt = std::string(1, base_letters[alt]);
  site.count.assign(r.column.size(), missing_value);
  site.depth.assign(r.column.size(), missing_value);
  for (std::size_t i = 0; i < pools.size(); i++) {
    if (pools[i].missing) continue;
    int32_t reads_ref = static_cast<int32_t>(pools[i].n[ref]);
    int32_t reads_alt = static_cast<int32_t>(pools[i].n[alt]);
    double depth = static_cast<double>(reads_ref) + static_cast<double>(reads_alt);
    site.depth[i] = depth;
    site.count[i] = depth > 0.0 ? (2.0 * r.size[i] * reads_alt) / depth : missing_value;
  }
  r.group.has_site = 1;
}

// Reads one line and files what it gives.
void read_one(sync_reader &r) {
  std::string line, message;
  int status = read_line(r, line, message);
  if (status == 0) {
    close_group(r);
    r.ended = 1;
    return;
  }
  if (status == -2) {
    close_group(r);
    push_event(r, -2, message);
    r.ended = 1;
    return;
  }
  r.tally.records++;
  if (status == -1)
    return refuse_line(r, line_place(r) + ": has no line end; the file is cut short, and its "
                                          "last line is not used");
  if (!line.empty() && line[0] == '#') {
    r.tally.records--;
    return;
  }
  std::vector<std::string> fields = split_tabs(line);
  if (static_cast<int>(fields.size()) != 3 + r.columns)
    return refuse_line(r, line_place(r) + ": " + std::to_string(fields.size()) +
                              " tab-separated columns, but the file's lines have " +
                              std::to_string(3 + r.columns));
  long long pos = 0;
  if (fields[0].empty()) return refuse_line(r, line_place(r) + ": no chromosome");
  if (!parse_whole(fields[1], largest_position, pos) || pos < 1)
    return refuse_line(r, line_place(r) + ": " + escape_name(fields[1]) +
                              " is not a position (a whole number from 1)");
  const std::string &chrom = fields[0];
  if (chrom != r.last_chrom && r.finished.count(chrom)) {
    r.tally.bad++;
    close_group(r);
    push_event(r, -2, line_place(r) + ": chromosome " + escape_name(chrom) +
                          " comes again after another; windows need each chromosome in one "
                          "block (a sorted file), nothing after it is read");
    r.ended = 1;
    return;
  }
  if (r.started && chrom == r.last_chrom && pos < r.last_pos)
    return refuse_line(r, line_place(r) + ": position " + std::to_string(pos) +
                              " is out of order; windows need a sorted file");
  if (!r.started || chrom != r.last_chrom || pos != r.last_pos) {
    close_group(r);
    if (r.started && chrom != r.last_chrom) r.finished.insert(r.last_chrom);
  }
  r.started = 1;
  r.last_chrom = chrom;
  r.last_pos = pos;
  r.last_site = escape_name(chrom) + ":" + std::to_string(pos);
  file_line(r, fields);
}

// The pools' names (a "#" header's, else 1 to N) and the first data line.
void read_layout(sync_reader &r, std::vector<std::string> &names) {
  std::string line, message, header;
  int cut = 0;
  for (;;) {
    int status = read_line(r, line, message);
    if (status == 0) throw run_error(error_kind::refused, r.shown + ": no sync lines");
    if (status == -2) throw run_error(error_kind::cannot_open, message);
    cut = status == -1;
    if (cut || line.empty() || line[0] != '#') break;
    if (header.empty()) header = line;
  }
  // The header, when there is one, says how many pools every line has.
  std::vector<std::string> named = header.empty() ? std::vector<std::string>() : split_tabs(header);
  std::vector<std::string> fields = named.empty() ? split_tabs(line) : named;
  if (fields.size() < 4)
    throw run_error(error_kind::malformed,
                    r.shown + ": line " + std::to_string(named.empty() ? r.line_no : 1) + ": " +
                        std::to_string(fields.size()) +
                        " tab-separated columns; a sync line has chromosome, position, "
                        "reference base and one A:T:C:G:N:DEL column per pool");
  r.columns = static_cast<int>(fields.size()) - 3;
  r.pending = line;
  r.has_pending = cut ? -1 : 1;
  for (int k = 0; k < r.columns; k++)
    names.push_back(named.empty() ? std::to_string(k + 1) : named[3 + k]);
}

}  // namespace

namespace {

void choose_pools(sync_reader &r, const std::vector<std::string> &names_in_file,
                  const std::vector<std::string> &samples, int exclude,
                  const std::map<std::string, int> &sizes, const std::string &sizes_path,
                  pool_set &pools) {
  auto column_of = [&names_in_file](const std::string &name) {
    for (std::size_t k = 0; k < names_in_file.size(); k++)
      if (names_in_file[k] == name) return static_cast<int>(k);
    return -1;
  };
  std::set<std::string> left_out;
  for (const std::string &name : exclude ? samples : std::vector<std::string>()) {
    if (column_of(name) < 0)
      throw run_error(error_kind::refused, "pool " + escape_name(name) + " is not in " + r.shown);
    left_out.insert(name);
  }
  std::vector<std::string> names = exclude ? std::vector<std::string>() : samples;
  if (names.empty())
    for (const std::string &name : names_in_file)
      if (!left_out.count(name)) names.push_back(name);
  std::set<int> taken;
  pools = pool_set();
  for (const std::string &name : names) {
    int k = column_of(name);
    if (k < 0) throw run_error(error_kind::refused, "pool " + escape_name(name) + " is not in " + r.shown);
    if (!taken.insert(k).second)
      throw run_error(error_kind::refused, "pool " + escape_name(name) + " is named twice");
    auto known = sizes.find(name);
    if (known == sizes.end())
      throw run_error(error_kind::refused, "pool " + escape_name(name) + " of " + r.shown +
                                               " is not in " + escape_name(sizes_path));
    r.column.push_back(k);
    r.size.push_back(known->second);
    pools.names.push_back(name);
    pools.size.push_back(known->second);
  }
}

}  // namespace

sync_reader *open_sync(std::FILE *in, const std::string &shown,
                       const std::vector<std::string> &samples, int exclude,
                       const site_filter &filter, const std::map<std::string, int> &sizes,
                       const std::string &sizes_path, pool_set &pools) {
  sync_reader *r = new sync_reader;
  try {
    r->in = in;
    r->shown = shown;
    r->filter = filter;
    std::vector<std::string> names;
    read_layout(*r, names);
    choose_pools(*r, names, samples, exclude, sizes, sizes_path, pools);
  } catch (...) {
    close_sync(r);
    throw;
  }
  return r;
}

int next_sync_site(sync_reader *r, genome_site &site, std::string &message) {
  while (r->ready.empty() && !r->ended) read_one(*r);
  if (r->ready.empty()) return 0;
  sync_event &e = r->ready.front();
  int status = e.status;
  if (status == 1) site = std::move(e.site);
  else message = e.message;
  r->ready.pop_front();
  return status;
}

const input_tally &sync_counts(const sync_reader *r) { return r->tally; }

void close_sync(sync_reader *r) {
  if (r == nullptr) return;
  std::free(r->buffer);
  delete r;
}
