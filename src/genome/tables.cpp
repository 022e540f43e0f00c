// The two text inputs of the genome path: the pool sizes and the long table.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>

#include "genome.h"
#include "run_error.h"

namespace {

// Keeps empty fields, so a column's index holds for the whole line: "a", two tabs, "b" gives three
// fields.
std::vector<std::string> split_fields(const std::string &line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  // getline yields nothing after a final separator, so the empty last field is added by hand;
  // without it a line ending in a tab would be one field short.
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

// getline leaves the '\r' of a CRLF line in place, and it would become part of the last field: a
// header ending in "alt" would hold an unknown column.
void drop_carriage_return(std::string &line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Returns 1 and sets value only for a whole number within low and high; on failure value is left
// as it was. A leading sign is accepted.
int parse_whole(const std::string &text, long long low, long long high, long long &value) {
  // strtoll would skip leading blanks, so any character but digits and signs is turned away first.
  // A misplaced sign, as in "5-3", passes here and is caught below, where end stops short of the
  // terminator.
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return 0;
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return 0;
  value = v;
  return 1;
}

// Decimal numbers only: no words for infinity, no hexadecimal.
int parse_decimal(const std::string &text, double &value) {
  if (!is_decimal_number(text)) return 0;
  value = std::strtod(text.c_str(), nullptr);
  return 1;
}

const long long largest_pool = 1073741823;  // 2n stays in 32 bits

std::string quoted(const std::string &text) { return "'" + escape_name(text) + "'"; }

// Each member is a column's index in the header, or -1 while the header has not named it; field_at
// turns -1 into an empty field.
struct table_columns {
  int pool = -1, marker = -1, count = -1, size = -1, freq = -1, chrom = -1, pos = -1, ref = -1,
      alt = -1, depth = -1;
};

const char column_list[] = "pool, marker, count, size, freq, depth, chrom, pos, ref, alt";

// The header's columns; empty, or why the header is refused. A column the
// reader does not know is refused rather than ignored: a depth spelled
// "DP" would otherwise be lost without a word.
std::string find_columns(const std::vector<std::string> &header, table_columns &c) {
  // Maps each known name to the member that receives its index, so one loop can both recognise a
  // column and see from a value of 0 or more that it came before.
  std::map<std::string, int *> wanted = {{"pool", &c.pool},   {"marker", &c.marker},
                                         {"count", &c.count}, {"size", &c.size},
                                         {"freq", &c.freq},   {"chrom", &c.chrom},
                                         {"pos", &c.pos},     {"ref", &c.ref},
                                         {"alt", &c.alt},     {"depth", &c.depth}};
  for (std::size_t k = 0; k < header.size(); k++) {
    auto found = wanted.find(header[k]);
    // Only the first name can carry the mark. It is tested before the general refusal, whose
    // message would show a name that looks right in an editor.
    if (found == wanted.end() && k == 0 && header[k].compare(0, 3, "\xef\xbb\xbf") == 0)
      return "the header starts with a byte-order mark (\\xef\\xbb\\xbf): save the table as "
             "UTF-8 without one";
    if (found == wanted.end())
      return "unknown column " + quoted(header[k]) + " (the columns are " + column_list + ")";
    if (*found->second >= 0) return "column " + header[k] + " comes twice";
    *found->second = static_cast<int>(k);
  }
  if (c.pool < 0) return "the header has no column pool";
  if (c.marker < 0) return "the header has no column marker";
  // A table gives its values either as count, which needs size, or as freq. A size column may
  // stand beside freq too; without one the sizes come from the map handed to read_table_row.
  if (c.count < 0 && c.freq < 0) return "the header has no column count (with size) or freq";
  if (c.count >= 0 && c.freq >= 0) return "the header has both count and freq; give one";
  if (c.count >= 0 && c.size < 0) return "the header has no column size (for count)";
  if (c.count >= 0 && c.depth >= 0)
    return "depth goes with freq (the reads behind a frequency), not with count";
  return "";
}

struct table_value {
  double count, depth;  // NaN: missing
};

// What the lines read so far add up to. The two maps give the index of a name; pools.names and
// pools.size run in parallel, and so do markers and values, so an entry is added to both of a pair
// together.
struct table_state {
  std::map<std::string, int> pool_index, marker_index;
  pool_set pools;
  std::vector<pool_marker> markers;
  std::vector<std::map<int, table_value>> values;  // per marker: pool -> value
};

// Returns the pool's index, adding the pool at its first appearance. A pool has one size
// throughout the table: a line that gives another returns -1 with why set.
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
    why = "pool " + escape_name(name) + " has size " + std::to_string(size) + " here but " +
          std::to_string(t.pools.size[found->second]) + " before";
    return -1;
  }
  return found->second;
}

// Works as pool_of does, with the marker's place and alleles in the role of the size. A new marker
// gets its empty value map in the same step, so that values[j] exists for the index returned.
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
    why = "marker " + escape_name(m.id) + " has another chrom, pos, ref or alt than before";
    return -1;
  }
  return found->second;
}

// A column the header lacks and a line too short to reach it both read as empty, which is_missing
// takes as missing. Fields beyond the header's columns are not looked at.
std::string field_at(const std::vector<std::string> &f, int k) {
  return k >= 0 && k < static_cast<int>(f.size()) ? f[k] : std::string();
}

int is_missing(const std::string &text) { return text.empty() || text == "NA" || text == "."; }

// One data line into the state; returns 0 with `why` set when it is refused.
// A column that places a marker (chrom, pos) must be filled on every line:
// a marker without its place would move to another window.
int read_table_row(const std::vector<std::string> &f, const table_columns &c,
                   const std::map<std::string, int> &sizes, table_state &t, std::string &why) {
  std::string pool = field_at(f, c.pool);
  pool_marker m;
  m.id = field_at(f, c.marker);
  // The comma form, here and below, sets why and then returns 0.
  if (pool.empty() || m.id.empty()) return why = "pool and marker must not be empty", 0;
  long long size = -1, v;
  // The line's own size goes first; an empty or missing one falls back to the sizes given by pool
  // name, and a pool found in neither is refused.
  if (c.size >= 0 && !is_missing(field_at(f, c.size))) {
    if (!parse_whole(field_at(f, c.size), 1, largest_pool, size))
      return why = "size " + quoted(field_at(f, c.size)) +
                   " is not a whole number of individuals", 0;
  } else {
    auto known = sizes.find(pool);
    if (known == sizes.end())
      return why = "pool " + escape_name(pool) + " has no size (a size column, or --pool-sizes)", 0;
    size = known->second;
  }
  m.chrom = field_at(f, c.chrom);
  if (c.chrom >= 0 && is_missing(m.chrom))
    return why = "chrom of marker " + escape_name(m.id) + " is empty", 0;
  if (c.pos >= 0) {
    std::string text = field_at(f, c.pos);
    if (is_missing(text)) return why = "pos of marker " + escape_name(m.id) + " is empty", 0;
    if (!parse_whole(text, 0, std::numeric_limits<long long>::max(), v))
      return why = "pos " + quoted(text) + " is not a position", 0;
    m.pos = v;
  }
  m.ref = field_at(f, c.ref);
  m.alt = field_at(f, c.alt);
  // A missing count, freq or depth is no error: it stays NaN and is stored as such.
  double value = std::numeric_limits<double>::quiet_NaN(), depth = value;
  if (c.depth >= 0 && !is_missing(field_at(f, c.depth))) {
    if (!parse_whole(field_at(f, c.depth), 1, std::numeric_limits<long long>::max(), v))
      return why = "depth " + quoted(field_at(f, c.depth)) + " is not a number of reads from 1", 0;
    depth = static_cast<double>(v);
  }
  if (c.count >= 0) {
    std::string text = field_at(f, c.count);
    if (!is_missing(text)) {
      // Each individual carries two copies, so a pool of 50 takes counts from 0 to 100. The bound
      // on size keeps 2 * size within 32 bits.
      if (!parse_whole(text, 0, 2 * size, v))
        return why = "count " + quoted(text) + " is not an allele count from 0 to " +
                     std::to_string(2 * size), 0;
      value = static_cast<double>(v);
    }
  } else {
    std::string text = field_at(f, c.freq);
    double x;
    if (!is_missing(text)) {
      // Written as a negated range test, so that a NaN would be refused as well.
      if (!parse_decimal(text, x) || !(x >= 0.0 && x <= 1.0))
        return why = "freq " + quoted(text) + " is not a frequency between 0 and 1", 0;
      // A frequency becomes an allele count, so both kinds of table look alike from here on: 50
      // individuals at 0.13 give 13. The result need not be whole: 0.333 gives 33.3.
      value = 2.0 * (static_cast<double>(size) * x);
    }
  }
  // The state changes only from here on, after the fields have been checked. A refusal below may
  // leave a new pool or marker behind, which does no harm because read_long_table throws on it.
  int i = pool_of(t, pool, static_cast<int>(size), why);
  if (i < 0) return 0;
  int j = marker_of(t, m, why);
  if (j < 0) return 0;
  // emplace does not overwrite, so a repeated pair is detected rather than replaced. A pair whose
  // value was missing counts as given too.
  if (!t.values[j].emplace(i, table_value{value, depth}).second)
    return why = "pool " + escape_name(pool) + " and marker " + escape_name(m.id) +
                 " come twice", 0;
  return 1;
}

// Chromosomes in the order first seen, positions ascending; markers without
// both keep their order of first appearance.
std::vector<int> site_order(const table_state &t, int by_position) {
  std::vector<int> order(t.markers.size());
  std::iota(order.begin(), order.end(), 0);
  if (!by_position) return order;
  std::map<std::string, int> chrom_rank;
  // emplace leaves a chromosome already seen alone, so its rank is the number of different ones
  // before it: chr2, chr2, chr1 gives chr2 rank 0 and chr1 rank 1.
  for (const pool_marker &m : t.markers) chrom_rank.emplace(m.chrom, chrom_rank.size());
  // The stable sort keeps markers at one place in their order of appearance and puts them side by
  // side, which the neighbour test in read_long_table relies on.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const pool_marker &x = t.markers[a], &y = t.markers[b];
    int ra = chrom_rank.at(x.chrom), rb = chrom_rank.at(y.chrom);
    return ra != rb ? ra < rb : x.pos < y.pos;
  });
  return order;
}

int same_place(const pool_marker &a, const pool_marker &b) {
  return a.chrom == b.chrom && a.pos == b.pos;
}

// A first line is a header when its second field is a word: not a number,
// not a token a number was meant to be (NA, nan, inf).
int is_header_word(const std::string &text) {
  // isalpha is defined only for values of unsigned char and EOF, so a plain char, which may be
  // negative, is converted first.
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (!std::isalpha(c)) return 0;
  std::string lower;
  for (char ch : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return lower != "na" && lower != "nan" && lower != "inf" && lower != "infinity";
}

std::string shown_path(const std::string &path) {
  return path == "-" ? "standard input" : escape_name(path);
}

void refuse_line(error_kind kind, const std::string &path, long long line, const std::string &why);

// Without positions the markers keep their order, so a chromosome must come
// as one block: chr1, chr2, chr1 would cut chr1 in two.
void refuse_split_chromosomes(const std::string &path, const table_state &t,
                              const std::vector<int> &order) {
  // Holds the chromosomes whose block is over. For chr1, chr2, chr1 the second step ends chr1; the
  // third ends chr2, finds chr1 among the ended ones and refuses the table.
  std::map<std::string, int> ended;
  for (std::size_t k = 1; k < order.size(); k++) {
    const std::string &before = t.markers[order[k - 1]].chrom, &now = t.markers[order[k]].chrom;
    if (now == before) continue;
    ended[before] = 1;
    if (ended.count(now))
      throw run_error(error_kind::refused,
                      shown_path(path) + ": marker " + escape_name(t.markers[order[k]].id) +
                          ": chromosome " + escape_name(now) + " comes again after " +
                          escape_name(before) +
                          "; without a pos column each chromosome must be one block");
  }
}

void refuse_line(error_kind kind, const std::string &path, long long line, const std::string &why) {
  throw run_error(kind, shown_path(path) + ": line " + std::to_string(line) + ": " + why);
}

// The file, or standard input for "-", for the option that names it. A
// gzip file (its first byte 0x1f, never the start of a text) is refused as
// what it is, with the way to read it, not as a line of its bytes.
std::istream &open_text(const std::string &path, std::ifstream &file, const char *option) {
  // The stream returned is either std::cin or the caller's own file object, so that object must
  // live as long as the reading does.
  std::istream *in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file)
      throw run_error(error_kind::cannot_open,
                      "cannot open " + escape_name(path) + ": " + std::strerror(errno));
    in = &file;
  }
  // peek leaves the byte in the stream, so the caller still reads the text from its start, also on
  // standard input, which cannot be opened again.
  if (in->peek() == 0x1f)
    throw run_error(error_kind::malformed,
                    shown_path(path) + ": compressed (gzip), not text; read it through zcat: " +
                        (path == "-" ? std::string("zcat FILE | pooledhap-batch ") + option + " - ..."
                                     : std::string(option) + " <(zcat " + escape_name(path) + ")"));
  return *in;
}


// The blank-separated fields of the next line that holds any, "#" starting
// a comment; 0 at the end. number counts the lines read.
int next_fields(std::istream &in, long long &number, std::vector<std::string> &f) {
  std::string line;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted as well, so the number in a refusal is the line's number
    // in the file.
    number++;
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    // Splitting at white space also drops the '\r' of a CRLF line. A comment may follow the
    // fields: "S1 20 # first" gives two.
    f = split_blanks(line);
    if (!f.empty()) return 1;
  }
  return 0;
}

}  // namespace

std::map<std::string, int> read_pool_size_file(const std::string &path) {
  std::ifstream file;
  std::istream &in = open_text(path, file, "--pool-sizes");
  std::map<std::string, int> sizes;
  std::vector<std::string> f;
  long long number = 0, v;
  int first = 1;
  while (next_fields(in, number, f)) {
    // Only the first line that holds fields may be a header. If its second field is NA or inf, it
    // is treated as data and refused below instead of being passed over unnoticed.
    int header = first && f.size() == 2 && is_header_word(f[1]);
    first = 0;
    if (header) continue;
    if (f.size() != 2)
      refuse_line(error_kind::malformed, path, number,
                  "expected a sample name and its individuals, not " +
                      std::to_string(f.size()) + " fields");
    if (!parse_whole(f[1], 1, largest_pool, v))
      refuse_line(error_kind::malformed, path, number,
                  "sample " + escape_name(f[0]) + ": " + quoted(f[1]) +
                      " is not a number of individuals (a whole number from 1 to " +
                      std::to_string(largest_pool) + ")");
    // Refused even when both lines give the same number. The cast keeps the value, which
    // parse_whole has held to largest_pool.
    if (!sizes.emplace(f[0], static_cast<int>(v)).second)
      refuse_line(error_kind::refused, path, number,
                  "sample " + escape_name(f[0]) + " comes twice");
  }
  // A read error ends the loop just as the end of the file does; without this test the part read
  // so far would pass for the whole file.
  if (in.bad()) throw run_error(error_kind::cannot_open, shown_path(path) + ": cannot be read");
  if (sizes.empty())
    throw run_error(error_kind::refused, shown_path(path) + ": no pool sizes (a sample name "
                                                            "and its individuals a line)");
  return sizes;
}

// Returns the regions in the file's order, repeats included. Whether FROM and TO are numbers is
// not checked here.
std::vector<std::string> read_region_file(const std::string &path) {
  std::ifstream file;
  std::istream &in = open_text(path, file, "-R");
  std::vector<std::string> regions, f;
  long long number = 0;
  while (next_fields(in, number, f)) {
    // A NUL would end the name early for htslib: "chr1\0:100-300" read as chr1.
    for (const std::string &field : f)
      if (field.find('\0') != std::string::npos)
        refuse_line(error_kind::malformed, path, number, "a NUL byte in the region");
    // More than three fields are refused, so a BED line with a name column does not pass as a
    // region.
    if (f.size() > 3)
      refuse_line(error_kind::malformed, path, number,
                  "expected CHR, CHR:FROM-TO or CHR FROM [TO], not " + std::to_string(f.size()) +
                      " fields");
    // CHR FROM [TO] is written CHR:FROM-TO for the reader, which checks it.
    regions.push_back(f.size() == 1 ? f[0]
                                    : f[0] + ":" + f[1] + "-" + (f.size() == 3 ? f[2] : f[1]));
  }
  if (in.bad()) throw run_error(error_kind::cannot_open, shown_path(path) + ": cannot be read");
  if (regions.empty()) throw run_error(error_kind::refused, shown_path(path) + ": no region");
  return regions;
}

// Reads the whole table before making any site, because a marker's values may be spread over lines
// in any order. The sites then come out in site_order, each with one value per pool.
void read_long_table(const std::string &path, const std::map<std::string, int> &sizes,
                     const site_filter &filter, pool_set &pools, std::vector<genome_site> &sites,
                     depth_removals *removed) {
  std::ifstream file;
  std::istream &in = open_text(path, file, "--table");
  std::string line;
  if (!std::getline(in, line))
    throw run_error(error_kind::malformed, shown_path(path) + ": empty, no header line");
  drop_carriage_return(line);
  table_columns c;
  std::string refused = find_columns(split_fields(line, '\t'), c);
  if (!refused.empty()) refuse_line(error_kind::malformed, path, 1, refused);
  // Checked against the header, since without a depth column filter_site would take every depth as
  // unknown and make every pool missing.
  if (filter.bounds_depth() && c.depth < 0)
    refuse_line(error_kind::refused, path, 1,
                "--min-depth and --max-depth need read depths: a depth column");
  table_state t;
  // Starts at 1 because the header line has been read already.
  long long number = 1;
  while (std::getline(in, line)) {
    number++;
    drop_carriage_return(line);
    if (line.empty()) continue;
    std::string why;
    if (!read_table_row(split_fields(line, '\t'), c, sizes, t, why))
      refuse_line(error_kind::malformed, path, number, why);
  }
  if (in.bad()) throw run_error(error_kind::cannot_open, shown_path(path) + ": cannot be read");
  if (t.markers.empty()) throw run_error(error_kind::refused, shown_path(path) + ": no data lines");
  // The pools stand in order of first appearance, and every site's count and depth use the same
  // indices, also for pools that have no line for that marker.
  pools = t.pools;
  int N = static_cast<int>(pools.names.size());
  sites.clear();
  // Sorting and the shared-place test need both columns. With chrom alone the table's own order is
  // kept, so the chromosome blocks are checked instead.
  int by_position = c.chrom >= 0 && c.pos >= 0;
  std::vector<int> order = site_order(t, by_position);
  if (c.chrom >= 0 && !by_position) refuse_split_chromosomes(path, t, order);
  // Markers that share a position (one variant split in two, a line
  // repeated under another name) are all passed over and counted, as the
  // VCF reader does: no window holds one place twice.
  long long skipped = 0;
  for (std::size_t k = 0; k < order.size(); k++) {
    const pool_marker &m = t.markers[order[k]];
    // Looking at both neighbours passes over every member of a group, the first and last included:
    // of positions 100, 200, 200, 300 only 100 and 300 go on.
    if (by_position && ((k > 0 && same_place(t.markers[order[k - 1]], m)) ||
                        (k + 1 < order.size() && same_place(t.markers[order[k + 1]], m)))) {
      skipped++;
      continue;
    }
    genome_site site;
    site.marker = m;
    // A pool without a line for this marker keeps NaN, the same as one whose value was given as
    // missing.
    site.count.assign(N, std::numeric_limits<double>::quiet_NaN());
    if (c.depth >= 0) site.depth = site.count;
    for (const auto &v : t.values[order[k]]) {
      site.count[v.first] = v.second.count;
      if (c.depth >= 0) site.depth[v.first] = v.second.depth;
    }
    // The filter may turn single pools to NaN in the site itself; a result of 0 drops the whole
    // site.
    if (!filter_site(site, pools.size, filter, removed)) {
      skipped++;
      continue;
    }
    // Counts the markers passed over since the last site kept: a kept site, two sharing a place,
    // one filtered out and then a kept one gives 3 on the latter. Those after the last kept site
    // are recorded nowhere.
    site.skipped_before = skipped;
    skipped = 0;
    sites.push_back(std::move(site));
  }
}
