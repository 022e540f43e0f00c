// The standard descriptors, as both front ends set them up and check them.
#ifndef POOLEDHAP_IO_DESCRIPTORS_H
#define POOLEDHAP_IO_DESCRIPTORS_H

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later takes its place; returns 1 when standard
// output was among them (nothing the run prints can then be seen).
int open_standard_descriptors();
// Flushes standard output; 1 when something written to it was lost.
int standard_output_failed();

#endif
