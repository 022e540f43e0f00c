// The two input files, read character by character with fixed rules: no
// locale, no hexadecimal floats, no words for infinity or not-a-number.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "io_input.h"
#include "io_parameters.h"

static int is_file_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static int is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

static void skip_file_space(std::FILE *file) {
  int c;
  while ((c = std::getc(file)) != EOF && is_file_space(c)) {
  }
  if (c != EOF) std::ungetc(c, file);
}

// Keeps what fits of the digits as written; length counts them all.
static void append_text(parameter_field &field, int c) {
  std::size_t used = std::strlen(field.text);
  if (used + 1 < sizeof field.text) {
    field.text[used] = static_cast<char>(c);
    field.text[used + 1] = '\0';
  }
  field.length++;
}

// Optional sign and decimal digits; returns 0 when no digit came. Digits
// beyond the 32-bit range mark the field out of range instead of wrapping.
static int read_decimal_int(std::FILE *file, parameter_field &field) {
  skip_file_space(file);
  field.text[0] = '\0';
  field.length = 0;
  int c = std::getc(file);
  int negative = 0;
  if (c == '+' || c == '-') {
    negative = c == '-';
    append_text(field, c);
    c = std::getc(file);
  }
  long long magnitude = 0;
  int digits = 0, overflow = 0;
  while (c != EOF && c >= '0' && c <= '9') {
    if (magnitude <= 2147483648LL) magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) overflow = 1;
    append_text(field, c);
    digits++;
    c = std::getc(file);
  }
  if (c != EOF) std::ungetc(c, file);
  if (digits == 0) return 0;
  if (!negative && magnitude > 2147483647LL) overflow = 1;
  field.read = 1;
  field.out_of_range = overflow;
  field.value = overflow ? 0 : static_cast<int>(negative ? -magnitude : magnitude);
  return 1;
}

int match_pattern_int(std::FILE *file, const char *pattern, parameter_field &field) {
  const char *p = pattern;
  while (*p != '\0') {
    if (is_pattern_space(*p)) {
      while (is_pattern_space(*p)) p++;
      skip_file_space(file);
    } else if (p[0] == '%' && p[1] == 'd') {
      if (!read_decimal_int(file, field)) return 0;
      p += 2;
    } else {
      int c = std::getc(file);
      if (c != static_cast<unsigned char>(*p)) {
        if (c != EOF) std::ungetc(c, file);
        return 0;
      }
      p++;
    }
  }
  return 1;
}

std::string path_in_folder(const std::string &folder, const char *name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

static std::FILE *open_folder_file(const char *folder, const char *name) {
  return std::fopen(path_in_folder(folder == nullptr ? "" : folder, name).c_str(), "r");
}

void refuse_directory(std::FILE *file, const char *name) {
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(file);
    throw run_error(error_kind::cannot_open, format_text("%s is a directory, not a file\n", name));
  }
}

std::FILE *open_parameters(const char *folder) {
  std::FILE *file = open_folder_file(folder, "para.txt");
  if (file == nullptr) throw run_error(error_kind::cannot_open, "Can't open para.txt\n");
  refuse_directory(file, "para.txt");
  return file;
}

// Editors save by writing a new file and renaming it over the old one, so
// the file opened before the prompt may no longer be the one the user set
// up; it is read only when the name leads nowhere now.
std::FILE *reopen_parameters(std::FILE *opened, const char *folder) {
  std::FILE *file = open_folder_file(folder, "para.txt");
  if (file == nullptr) return opened;
  std::fclose(opened);
  refuse_directory(file, "para.txt");
  return file;
}

// The error behind a failed read, once the stream says that one failed.
static int read_error(std::FILE *file) {
  if (!std::ferror(file)) return 0;
  return errno != 0 ? errno : EIO;
}

void read_parameter_fields(std::FILE *file, parameter_field fields[3]) {
  static const char *const patterns[3] = {"pool size    >>%d\n", "pool number  >>%d\n",
                                          "loci         >>%d\n"};
  for (int i = 0; i < 3; i++) {
    fields[i].read = 0;
    fields[i].out_of_range = 0;
    fields[i].value = 0;
    fields[i].text[0] = '\0';
    fields[i].length = 0;
    match_pattern_int(file, patterns[i], fields[i]);
  }
}

// Fields that were not read keep their defaults: 210, 16 and 4.
void read_parameters(std::FILE *file, parameter_field fields[3], int &n, int &N, int &L) {
  errno = 0;
  read_parameter_fields(file, fields);
  int error = read_error(file);
  std::fclose(file);
  if (error != 0) throw run_error(format_text("para.txt cannot be read: %s\n", std::strerror(error)));
  n = fields[0].read ? fields[0].value : 210;
  N = fields[1].read ? fields[1].value : 16;
  L = fields[2].read ? fields[2].value : 4;
}

// No decimal number anyone writes comes near this many characters (a double
// needs 17 significant digits; the smallest one written out exactly takes
// 1076), while an endless token (a link to a device that never ends) must be
// refused before it fills the memory.
const std::size_t longest_number = 4096;

// One value ends at whitespace or at the end of the file. Reading stops one
// character past longest_number, so the caller can tell that it was too long.
static int read_token(std::FILE *file, std::string &token) {
  skip_file_space(file);
  token.clear();
  int c;
  while (token.size() <= longest_number && (c = std::getc(file)) != EOF && !is_file_space(c))
    token.push_back(static_cast<char>(c));
  return !token.empty();
}

std::string printable_token(const std::string &token) {
  std::string text;
  for (std::size_t i = 0; i < token.size() && i < 40; i++) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    text.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  if (token.size() > 40) text += "...";
  return text;
}

// Why a token gives no count: the text after "real_data.txt: pool P, locus L: ".
static std::string not_a_number(const std::string &token) {
  std::string reason = "'" + printable_token(token) + "' is not a number";
  if (token.size() > longest_number)
    reason += " (longer than " + std::to_string(longest_number) + " characters)";
  return reason;
}

// The count of a frequency x is trunc(2 * (n * x)): truncated, not rounded.
static int frequency_count(const std::string &token, int n, int &count, std::string &reason) {
  if (!is_decimal_number(token)) {
    reason = not_a_number(token);
    return 0;
  }
  double x = std::strtod(token.c_str(), nullptr);
  if (!(x >= 0.0 && x <= 1.0)) {
    reason = printable_token(token) + " is not a frequency between 0 and 1";
    return 0;
  }
  count = static_cast<int>(std::trunc(2.0 * (static_cast<double>(n) * x)));
  return 1;
}

// An allele count as it stands: an optional sign, then decimal digits, a
// value from 0 to 2n. Nothing is lost to truncation.
static int integer_count(const std::string &token, int n, int &count, std::string &reason) {
  const char *s = token.c_str();
  int negative = 0;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long value = 0, two_n = 2LL * n;
  const char *digits = s;
  while (*s >= '0' && *s <= '9') {
    if (value <= two_n) value = value * 10 + (*s - '0');
    s++;
  }
  if (s == digits || s != token.c_str() + token.size() || (negative && value != 0) ||
      value > two_n) {
    reason = "'" + printable_token(token) + "' is not an allele count from 0 to " +
             std::to_string(two_n);
    return 0;
  }
  count = static_cast<int>(value);
  return 1;
}

int frequency_token_count(const std::string &token, int n, int &count, std::string &reason) {
  return frequency_count(token, n, count, reason);
}

int integer_token_count(const std::string &token, int n, int &count, std::string &reason) {
  return integer_count(token, n, count, reason);
}

typedef int (*token_count)(const std::string &token, int n, int &count, std::string &reason);

// N rows of L tokens, each turned into its cell's count; the first token
// that gives none, a file that ends early or a read error is thrown.
static void read_counts(std::FILE *file, int **allele_counts, int N, int L, int n,
                       token_count convert, const char *noun) {
  std::string token, reason;
  long long total = static_cast<long long>(N) * L;
  errno = 0;
  for (int k = 0; k < N; k++)
    for (int l = 0; l < L; l++) {
      if (!read_token(file, token)) {
        long long done = static_cast<long long>(k) * L + l;
        if (int error = read_error(file))
          throw run_error(format_text("real_data.txt cannot be read after %lld of the %lld %s: %s\n",
                                      done, total, noun, std::strerror(error)));
        throw run_error(format_text("real_data.txt: ends after %lld of the %lld %s (%d pools x %d %s)\n",
                                    done, total, noun, N, L, L == 1 ? "locus" : "loci"));
      }
      if (!convert(token, n, allele_counts[k][l], reason))
        throw run_error(
            format_text("real_data.txt: pool %d, locus %d: %s\n", k + 1, l + 1, reason.c_str()));
    }
}

void read_pool_values(std::FILE *file, int **allele_counts, int N, int L, int n) {
  read_counts(file, allele_counts, N, L, n, frequency_count, "values");
}

void read_pool_count_values(std::FILE *file, int **allele_counts, int N, int L, int n) {
  read_counts(file, allele_counts, N, L, n, integer_count, "counts");
}

// The file is closed on the way out, whether the values read or not.
static void read_data_file(int **allele_counts, int N, int L, int n, const char *folder,
                           void (*read_values)(std::FILE *, int **, int, int, int)) {
  std::FILE *file = open_folder_file(folder, "real_data.txt");
  if (file == nullptr) throw run_error(error_kind::cannot_open, "Can not open real_data.txt!\n");
  refuse_directory(file, "real_data.txt");
  try {
    read_values(file, allele_counts, N, L, n);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
}

void read_pool_data(int **allele_counts, int N, int L, int n, const char *folder) {
  read_data_file(allele_counts, N, L, n, folder, read_pool_values);
}

void read_pool_count_data(int **allele_counts, int N, int L, int n, const char *folder) {
  read_data_file(allele_counts, N, L, n, folder, read_pool_count_values);
}
