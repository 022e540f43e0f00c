// Standard input is read one character at a time, and only here. Everything
// the stages print, and every failure, passes through the thread's channel:
// the console by default, a collector in the batch program.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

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

int open_standard_descriptors() {
  int output_closed = 0;
#if defined(__unix__) || defined(__APPLE__)
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      std::_Exit(1);  // no safe descriptors: nothing can be read or shown
    }
    if (fd == 1) output_closed = 1;
  }
#endif
  return output_closed;
}

int standard_output_failed() { return std::fflush(stdout) != 0 || std::ferror(stdout); }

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
  std::exit(1);  // a failure's status, whether or not its line could be shown
}
