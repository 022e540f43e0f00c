// The one error a stage throws when the run cannot go on. It carries the
// text the console shows (whole lines, or nothing when an earlier line said
// it all) and whether the console then waits for one key. Only the two
// front ends catch it: the console tool prints it, waits when asked and
// ends with status 1; the batch program records it for the data set.
#ifndef POOLEDHAP_RUN_ERROR_H
#define POOLEDHAP_RUN_ERROR_H

#include <stdexcept>
#include <string>

class run_error : public std::runtime_error {
 public:
  explicit run_error(const std::string &message, bool wait_for_key = false)
      : std::runtime_error(message), wait_for_key_(wait_for_key) {}
  bool waits_for_key() const { return wait_for_key_; }

 private:
  bool wait_for_key_;
};

// printf into a string, for the text of a run_error.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
