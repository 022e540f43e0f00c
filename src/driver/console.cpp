// Standard input is read one character at a time, and only here. Everything
// the stages print, and every failure, passes through the thread's channel:
// the console by default, a collector in the batch program.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "driver.h"

// End of input counts as the key: the run goes on at once.
void wait_for_key() {
  std::fflush(stdout);
  std::getchar();
}

// Only a lower-case q ends the wait; at the end of input no q can come, so
// the run ends as if one had been typed.
void wait_for_quit() {
  std::fflush(stdout);
  for (;;) {
    int c = std::getchar();
    if (c == 'q' || c == EOF) return;
  }
}

static thread_local const run_channel *current_channel = nullptr;

void set_run_channel(const run_channel *channel) { current_channel = channel; }

void run_print(const char *text) {
  if (current_channel != nullptr)
    current_channel->write(current_channel->context, text);
  else
    std::fputs(text, stdout);
}

void run_printf(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  run_print(text);
}

void fail_run(const char *message, int wait) {
  if (current_channel != nullptr) {
    current_channel->fail(current_channel->context, message);
    std::abort();  // a channel's fail never returns
  }
  std::fputs(message, stdout);
  if (wait) wait_for_key();
  std::fflush(stdout);
  std::exit(1);
}
