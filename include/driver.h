// Run driver: console, input files, parameter limits, report and the run.
#ifndef POOLEDHAP_DRIVER_H
#define POOLEDHAP_DRIVER_H

#include <cstdio>

#include "maxent.h"

// Console. Standard output is flushed before every read of standard input.
void wait_for_key();
void wait_for_quit();

// Where the stages' text and failures go, per thread. Without a channel the
// text goes to standard output and a failure prints its message, waits for
// one key when asked, and ends the process with exit status 1. A channel
// receives the text instead; its fail must not return (it leaves the data
// set, e.g. by throwing), and no key is waited for.
struct run_channel {
  void (*write)(void *context, const char *text);
  void (*fail)(void *context, const char *message);
  void *context;
};
void set_run_channel(const run_channel *channel);  // null: the console
void run_print(const char *text);
void run_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail_run(const char *message, int wait);

// Parameters: opening (before the start prompt) and reading (after it).
struct parameter_field {
  int read;           // 1 when digits were matched
  int out_of_range;   // 1 when the digits leave the signed 32-bit range
  int value;
  char text[24];      // the digits as written (truncated), for messages
};
// The files are named relative to folder: the working directory when it is
// empty, else folder/para.txt and folder/real_data.txt.
std::FILE *open_parameters(const char *folder);
// Reads the three fields, closes the file and applies the defaults.
void read_parameters(std::FILE *file, parameter_field fields[3], int &n, int &N, int &L);
void read_parameter_fields(std::FILE *file, parameter_field fields[3]);
int match_pattern_int(std::FILE *file, const char *pattern, parameter_field &field);

// Refuses parameters the run cannot compute; prints the reason and returns 1.
int check_parameters(const parameter_field fields[3], int n, int N, int L);
long long peak_memory_bytes(long long n, long long N, long long L);
long long physical_memory_bytes();

void read_pool_data(int **allele_counts, int N, int L, int n, const char *folder);
int read_pool_values(std::FILE *file, int **allele_counts, int N, int L, int n);

void print_report(const double *estimate, int **hap, int L, int N, int n, int H);

// The arrays that live across the stages, with the run's dimensions.
struct run_workspace {
  int n, N, L, H, K;
  double *q0_hat, *Rh_hat;
  int **allele_counts;
  double *mu, **sigma, *p_hat;
  int **hap, **pair_index;
};
void allocate_run_workspace(run_workspace &w, int n, int N, int L);
void free_run_workspace(run_workspace &w);
// Fills the tables, reads folder's real_data.txt and makes both stages of the
// estimate; returns the refinement's status (0: p_hat holds the estimate).
int estimate_haplotypes(run_workspace &w, const char *folder, long long max_iterations,
                        refinement_outcome *outcome, iteration_observer observer, void *context);

// The whole run, as main performs it; returns the exit status.
int run_pooledhap();

#endif
