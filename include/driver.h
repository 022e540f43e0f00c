// Run driver: console, input files, parameter limits, report and the run.
#ifndef POOLEDHAP_DRIVER_H
#define POOLEDHAP_DRIVER_H

#include <cstdio>

// Console. Standard output is flushed before every read of standard input.
void wait_for_key();
void wait_for_quit();
// Prints the message, waits for one key when asked, and ends the process
// with exit status 1.
[[noreturn]] void fail_run(const char *message, int wait);

// Parameters: opening (before the start prompt) and reading (after it).
struct parameter_field {
  int read;           // 1 when digits were matched
  int out_of_range;   // 1 when the digits leave the signed 32-bit range
  int value;
  char text[24];      // the digits as written (truncated), for messages
};
std::FILE *open_parameters();
// Reads the three fields, closes the file and applies the defaults.
void read_parameters(std::FILE *file, parameter_field fields[3], int &n, int &N, int &L);
void read_parameters(std::FILE *file, int &n, int &N, int &L);
void read_parameter_fields(std::FILE *file, parameter_field fields[3]);
int match_pattern_int(std::FILE *file, const char *pattern, parameter_field &field);

// Refuses parameters the run cannot compute; prints the reason and returns 1.
int check_parameters(const parameter_field fields[3], int n, int N, int L);
long long peak_memory_bytes(long long n, long long N, long long L);
long long physical_memory_bytes();

void read_pool_data(int **allele_counts, int N, int L, int n);
int read_pool_values(std::FILE *file, int **allele_counts, int N, int L, int n);

void print_report(const double *estimate, int **hap, int L, int N, int n, int H);

// The whole run, as main performs it; returns the exit status.
int run_pooledhap();

#endif
