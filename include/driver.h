// Run driver: console, input files, parameter limits, report and the run.
#ifndef POOLEDHAP_DRIVER_H
#define POOLEDHAP_DRIVER_H

#include <cstdio>

#include "maxent.h"

// Console. Standard output is flushed before every read of standard input.
void wait_for_key();
void wait_for_quit();
// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later takes its place; returns 1 when standard
// output was among them (nothing the run prints can then be seen).
int open_standard_descriptors();
// Flushes standard output; 1 when something written to it was lost.
int standard_output_failed();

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
  char text[24];      // the sign and digits as written, cut to fit, for messages
  long long length;   // how many characters they were before the cut
};
// The files are named relative to folder: the working directory when it is
// empty, else folder/para.txt and folder/real_data.txt.
// A directory in place of either file is refused with a line naming it.
std::FILE *open_parameters(const char *folder);
// The parameter file as it is now (after the start prompt): opened afresh,
// or `opened` when the name no longer opens; the file not returned is closed.
std::FILE *reopen_parameters(std::FILE *opened, const char *folder);
// Reads the three fields, closes the file and applies the defaults.
void read_parameters(std::FILE *file, parameter_field fields[3], int &n, int &N, int &L);
void read_parameter_fields(std::FILE *file, parameter_field fields[3]);
int match_pattern_int(std::FILE *file, const char *pattern, parameter_field &field);

// Refuses parameters the run cannot compute; prints the reason and returns 1.
int check_parameters(const parameter_field fields[3], int n, int N, int L);
// The same without the memory the run needs (a caller that shares the
// memory among runs decides that itself).
int check_parameter_ranges(const parameter_field fields[3], int n, int N, int L);
// The most memory a run holds at one time with `threads` worker threads: the
// workspace plus the larger of the two stages' arrays, every allocation
// counted with the allocator's own share.
long long peak_memory_bytes(int N, int L, int threads);
// What the system can give the run now (its available memory where it tells,
// else all of its memory); -1 when unknown.
long long available_memory_bytes();

void read_pool_data(int **allele_counts, int N, int L, int n, const char *folder);
int read_pool_values(std::FILE *file, int **allele_counts, int N, int L, int n);
// Allele counts, integers from 0 to 2n, in place of frequencies: the same
// token rules and messages.
void read_pool_count_data(int **allele_counts, int N, int L, int n, const char *folder);
int read_pool_count_values(std::FILE *file, int **allele_counts, int N, int L, int n);
typedef void (*pool_data_reader)(int **allele_counts, int N, int L, int n, const char *folder);

void print_report(const double *estimate, int **hap, int L, int N, int n, int H);

// The arrays that live across the stages, in the order they are allocated.
enum workspace_array {
  workspace_q0_hat,
  workspace_Rh_hat,
  workspace_allele_counts,
  workspace_mu,
  workspace_sigma,
  workspace_p_hat,
  workspace_hap,
  workspace_pair_index,
  workspace_arrays
};
void workspace_shapes(array_shape shapes[workspace_arrays], int N, int L);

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
int estimate_haplotypes(run_workspace &w, const char *folder, pool_data_reader read_data,
                        long long max_iterations, refinement_outcome *outcome,
                        iteration_observer observer, void *context);

// The whole run, as main performs it; returns the exit status.
int run_pooledhap();

#endif
