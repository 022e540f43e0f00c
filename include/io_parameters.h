// The folder readers both front ends share, the parameters: para.txt opened
// (before the console's start prompt) and read, and the limits of what a
// run can compute.
#ifndef POOLEDHAP_IO_PARAMETERS_H
#define POOLEDHAP_IO_PARAMETERS_H

#include <cstdio>

#include "run_error.h"

struct parameter_field {
  int read;           // 1 when digits were matched
  int out_of_range;   // 1 when the digits leave the signed 32-bit range
  int value;
  char text[24];      // the sign and digits as written, cut to fit, for messages
  long long length;   // how many characters they were before the cut
};
// The files are named relative to folder: the working directory when it is
// empty, else folder/para.txt and folder/real_data.txt. A file that cannot
// be opened, or a directory in its place, throws run_error naming it.
std::FILE *open_parameters(const char *folder);
// The parameter file as it is now (after the start prompt): opened afresh,
// or `opened` when the name no longer opens; the file not returned is closed.
std::FILE *reopen_parameters(std::FILE *opened, const char *folder);
// Reads the three fields, closes the file and applies the defaults; a read
// error throws run_error.
void read_parameters(std::FILE *file, parameter_field fields[3], int &n, int &N, int &L);
void read_parameter_fields(std::FILE *file, parameter_field fields[3]);
int match_pattern_int(std::FILE *file, const char *pattern, parameter_field &field);

// Why the run cannot compute these parameters, as the line the console
// shows; empty when it can.
std::string parameter_refusal(const parameter_field fields[3], int n, int N, int L);
// The same without the memory the run needs (a caller that shares the
// memory among runs decides that itself).
std::string parameter_range_refusal(const parameter_field fields[3], int n, int N, int L);
// Throws run_error with the refusal, if there is one.
void check_parameters(const parameter_field fields[3], int n, int N, int L);
// The most memory a run holds at one time with `threads` worker threads: the
// workspace plus the larger of the two stages' arrays, every allocation
// counted with the allocator's own share.
long long peak_memory_bytes(int N, int L, int threads);
// What the system can give the run now (its available memory where it tells,
// else all of its memory); -1 when unknown.
long long available_memory_bytes();

#endif
