// Text of the run's errors, and the escape of what they quote.
#include "run_error.h"

#include <cstdarg>
#include <cstdio>

std::string format_text(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

const char *error_kind_name(error_kind kind) {
  switch (kind) {
    case error_kind::cannot_open: return "cannot open";
    case error_kind::malformed: return "malformed";
    case error_kind::refused: return "refused";
    case error_kind::out_of_memory: return "out of memory";
  }
  return "refused";
}

// Length of the well-formed UTF-8 sequence at text[i] that is not a C1
// control (U+0080 to U+009F, which terminals obey) nor the byte-order mark
// (U+FEFF, which they do not show), or 0.
static std::size_t utf8_length(const std::string &text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t length;
  unsigned lowest, code;
  if (c >= 0xc2 && c <= 0xdf) length = 2, lowest = 0xa0, code = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) length = 3, lowest = 0x800, code = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) length = 4, lowest = 0x10000, code = c & 0x07;
  else return 0;
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; k++) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3f);
  }
  if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code == 0xfeff)
    return 0;
  return length;
}

std::string escape_name(const std::string &text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (std::size_t length = c >= 0x80 ? utf8_length(text, i) : 0) {
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    i++;
  }
  return out;
}


// Longer than any number a person writes; such a token is no number.
const std::size_t longest_decimal = 4096;

static int skip_digits(const char *&s) {
  int count = 0;
  while (*s >= '0' && *s <= '9') s++, count++;
  return count;
}

// Optional sign, digits with an optional full stop (at least one digit),
// then an optional exponent with at least one digit. Nothing else.
// A NUL byte ends the scan early, so the whole token must have been used.
int is_decimal_number(const std::string &token) {
  if (token.size() > longest_decimal) return 0;
  const char *s = token.c_str();
  if (*s == '+' || *s == '-') s++;
  int digits = skip_digits(s);
  if (*s == '.') {
    s++;
    digits += skip_digits(s);
  }
  if (digits == 0) return 0;
  if (*s == 'e' || *s == 'E') {
    s++;
    if (*s == '+' || *s == '-') s++;
    if (skip_digits(s) == 0) return 0;
  }
  return s == token.c_str() + token.size();
}

