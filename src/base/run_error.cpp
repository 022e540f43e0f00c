// Text of the run's errors.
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
