// The one error a stage throws when the run cannot go on. It carries the
// text the console shows (whole lines, or nothing when an earlier line said
// it all), whether the console then waits for one key, and its kind. Only
// the two front ends catch it: the console tool prints it, waits when asked
// and ends with status 1; the batch program records it for the data set.
//
// Every reader of an input file follows one convention: it throws
// run_error with the kind, and a message "FILE: line N: what" (or "record
// N" for a VCF) in which every name it quotes (the file, a sample, a
// chromosome, a field's text) is escaped by escape_name, so that no byte of
// the input reaches the terminal as a control.
#ifndef POOLEDHAP_RUN_ERROR_H
#define POOLEDHAP_RUN_ERROR_H

#include <stdexcept>
#include <string>

enum class error_kind {
  cannot_open,    // the file cannot be opened or read (the system's reason)
  malformed,      // its text is not what the format allows
  refused,        // well formed, but it cannot be right or cannot be used
  out_of_memory,  // the system refused storage
};

class run_error : public std::runtime_error {
 public:
  explicit run_error(const std::string &message, bool wait_for_key = false,
                     error_kind kind = error_kind::refused)
      : std::runtime_error(message), wait_for_key_(wait_for_key), kind_(kind) {}
  run_error(error_kind kind, const std::string &message)
      : std::runtime_error(message), wait_for_key_(false), kind_(kind) {}
  bool waits_for_key() const { return wait_for_key_; }
  error_kind kind() const { return kind_; }

 private:
  bool wait_for_key_;
  error_kind kind_;
};

// "cannot open", "malformed", "refused" or "out of memory".
const char *error_kind_name(error_kind kind);

// printf into a string, for the text of a run_error.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A name as the tables, messages and progress line show it: printable ASCII
// and well-formed UTF-8 as they are (C1 controls and the byte-order mark
// aside); a backslash
// doubled; tab, line feed and carriage return as \t, \n and \r; every
// other byte as \x and two lower-case hexadecimal digits. Reversible.
std::string escape_name(const std::string &text);

// The one form of a number in every input file: an optional sign, digits
// with an optional full stop, an optional exponent; no hexadecimal, no
// words (inf, nan), at most 4096 characters.
int is_decimal_number(const std::string &token);

#endif
