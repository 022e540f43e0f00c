// Run driver, the console: the only reads of standard input, and the
// standard descriptors. Standard output is flushed before every read.
#ifndef POOLEDHAP_DRIVER_CONSOLE_H
#define POOLEDHAP_DRIVER_CONSOLE_H

void wait_for_key();
void wait_for_quit();
// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later takes its place; returns 1 when standard
// output was among them (nothing the run prints can then be seen).
int open_standard_descriptors();
// Flushes standard output; 1 when something written to it was lost.
int standard_output_failed();

#endif
