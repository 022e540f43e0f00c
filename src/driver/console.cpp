// Standard input is read one character at a time, and only here.
#include <cstdio>

#include "driver_console.h"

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
