// A folder read for the likelihood fit: the pools' sizes from pool_sizes.txt
// when it is there, and real_data.txt with missing values allowed. Values
// are turned into counts by the console tool's own rules and messages.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>

#include "batch.h"
#include "io.h"
#include "run_error.h"

namespace {

const std::size_t longest_field = 4096;
// Twice this limit is 2147483646, which still fits a 32-bit int, so code that computes 2 * n in
// int does not overflow.
const long long largest_pool_size = 1073741823;

// The carriage return counts as blank, so lines ending in CR LF lose it when fields are trimmed or
// split. The newline is absent because it has already ended the line.
int is_blank(int c) { return c == ' ' || c == '\r' || c == '\v' || c == '\f' || c == '\t'; }

// The fields of one line: split at tabs when it holds one (an empty field
// is then a missing value), else at blanks. A line of blanks has none.
// Returns 0 at the end of the file.
int read_line_fields(std::FILE *file, std::vector<std::string> &fields, std::vector<char> &present) {
  std::string line;
  int c, any = 0;
  while ((c = std::getc(file)) != EOF) {
    any = 1;
    if (c == '\n') break;
    // Past 262145 characters the rest of the line is consumed but not stored, which bounds the
    // memory one line can take.
    if (line.size() <= longest_field * 64) line.push_back(static_cast<char>(c));
  }
  // A final line without a newline still counts, since any character sets the flag; end of file
  // right after a newline adds no extra row.
  if (!any) return 0;
  fields.clear();
  present.clear();
  // A line of tabs alone is a row of empty fields; of other blanks, no row.
  int tabbed = line.find('\t') != std::string::npos, blank_line = 1;
  for (char ch : line)
    if (!is_blank(static_cast<unsigned char>(ch))) blank_line = 0;
  // Returns 1 with no fields, so callers looping on the result pass over a blank line instead of
  // taking it for the end of the file.
  if (blank_line && !tabbed) return 1;
  std::size_t i = 0;
  if (tabbed) {
    // Each tab separates two fields, so "3, tab, tab, 5" gives 3, empty, 5 with present 1, 0, 1,
    // and a tab at the end of the line adds one last empty field.
    for (;;) {
      std::size_t end = line.find('\t', i);
      std::string field = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      std::size_t a = 0, b = field.size();
      while (a < b && is_blank(static_cast<unsigned char>(field[a]))) a++;
      while (b > a && is_blank(static_cast<unsigned char>(field[b - 1]))) b--;
      fields.push_back(field.substr(a, b - a));
      present.push_back(b > a);
      if (end == std::string::npos) break;
      i = end + 1;
    }
    return 1;
  }
  while (i < line.size()) {
    while (i < line.size() && is_blank(static_cast<unsigned char>(line[i]))) i++;
    std::size_t start = i;
    while (i < line.size() && !is_blank(static_cast<unsigned char>(line[i]))) i++;
    // Trailing blanks leave start at the end of the line; without this test they would add an
    // empty field.
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
      present.push_back(1);
    }
  }
  return 1;
}

// Callers set errno to 0 before reading, so a stale code is not reported, and call this before
// fclose, while the stream's error flag can still be asked.
int read_failed(std::FILE *file) { return std::ferror(file) ? (errno != 0 ? errno : EIO) : 0; }

}  // namespace

// Returns 1 once exactly N sizes are read, and 0 with every size equal to n when the file cannot
// be opened. Line breaks carry no meaning: sizes are taken in reading order.
int read_pool_sizes(const char *folder, int N, int n, std::vector<int> &sizes) {
  sizes.assign(N, n);
  std::FILE *file = std::fopen(path_in_folder(folder, "pool_sizes.txt").c_str(), "r");
  if (file == nullptr) return 0;
  refuse_directory(file, "pool_sizes.txt");
  errno = 0;
  std::vector<std::string> fields;
  std::vector<char> present;
  int read = 0;
  while (read_line_fields(file, fields, present)) {
    for (std::size_t f = 0; f < fields.size(); f++) {
      // Unlike in real_data.txt, an empty field takes no place: the next size goes to the same
      // pool.
      if (!present[f]) continue;
      // Tested before the write below, which would otherwise run past the N entries.
      if (read >= N) {
        std::fclose(file);
        throw run_error(error_kind::malformed,
                        format_text("pool_sizes.txt: holds more than the %d pool sizes of para.txt\n", N));
      }
      const std::string &t = fields[f];
      long long v = 0;
      // A present field has at least one character, so t[0] exists; a lone "+" leaves no digit and
      // is refused.
      std::size_t k = t[0] == '+' ? 1 : 0;
      int ok = k < t.size() && t.size() <= 20;
      for (; ok && k < t.size(); k++) {
        if (t[k] < '0' || t[k] > '9') ok = 0;
        else if (v <= largest_pool_size) v = v * 10 + (t[k] - '0');
      }
      if (!ok || v < 1 || v > largest_pool_size) {
        std::fclose(file);
        throw run_error(error_kind::malformed,
                        format_text("pool_sizes.txt: pool %d: '%s' is not a pool size from 1 to %lld\n",
                                    read + 1, printable_token(t).c_str(), largest_pool_size));
      }
      sizes[read++] = static_cast<int>(v);
    }
  }
  int error = read_failed(file);
  std::fclose(file);
  if (error != 0)
    throw run_error(error_kind::cannot_open,
                    format_text("pool_sizes.txt cannot be read: %s\n", std::strerror(error)));
  if (read < N)
    throw run_error(error_kind::malformed,
                    format_text("pool_sizes.txt: ends after %d of the %d pool sizes\n", read, N));
  return 1;
}

// sizes must hold N entries, as read_pool_sizes leaves them. Values fill the table pool by pool
// across line breaks, so a row need not match a line.
void read_folder_pool_data(const char *folder, int N, int L, const std::vector<int> &sizes,
                           int counts, pool_data &data) {
  data = pool_data();
  data.N = N;
  data.L = L;
  data.name = folder;
  data.pool_size = sizes;
  long long total = static_cast<long long>(N) * L;
  // Every value starts as NaN, the mark of a missing one, so the loop below only has to step over
  // missing fields.
  data.count.assign(total, std::numeric_limits<double>::quiet_NaN());
  std::FILE *file = std::fopen(path_in_folder(folder, "real_data.txt").c_str(), "r");
  if (file == nullptr) throw run_error(error_kind::cannot_open, "Can not open real_data.txt!\n");
  refuse_directory(file, "real_data.txt");
  errno = 0;
  std::vector<std::string> fields;
  std::vector<char> present;
  std::string reason;
  long long done = 0;
  const char *noun = counts ? "counts" : "values";
  // done is tested first, so no further line is read once the table is full.
  while (done < total && read_line_fields(file, fields, present)) {
    for (std::size_t f = 0; f < fields.size() && done < total; f++, done++) {
      // With L = 4, done = 6 gives pool 1, locus 2 counted from 0, which the message shows as pool
      // 2, locus 3.
      int pool = static_cast<int>(done / L), locus = static_cast<int>(done % L);
      if (!present[f] || fields[f] == "NA") continue;
      int count = 0;
      int ok = counts ? integer_token_count(fields[f], sizes[pool], count, reason)
                      : frequency_token_count(fields[f], sizes[pool], count, reason);
      if (!ok) {
        std::fclose(file);
        throw run_error(error_kind::malformed,
                        format_text("real_data.txt: pool %d, locus %d: %s\n", pool + 1, locus + 1,
                                    reason.c_str()));
      }
      data.count[done] = count;
    }
  }
  int error = read_failed(file);
  std::fclose(file);
  // A read error matters here only if values are still wanting; it is reported ahead of the short
  // count it caused.
  if (done < total) {
    if (error != 0)
      throw run_error(error_kind::cannot_open,
                      format_text("real_data.txt cannot be read after %lld of the %lld %s: %s\n",
                                  done, total, noun, std::strerror(error)));
    throw run_error(error_kind::malformed,
                    format_text("real_data.txt: ends after %lld of the %lld %s (%d pools x %d %s)\n",
                                done, total, noun, N, L, L == 1 ? "locus" : "loci"));
  }
}
