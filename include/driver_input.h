// Run driver, the data file: real_data.txt read into allele counts.
#ifndef POOLEDHAP_DRIVER_INPUT_H
#define POOLEDHAP_DRIVER_INPUT_H

#include <cstdio>
#include <string>

#include "run_error.h"

// Each throws run_error with one line naming the pool and locus of the
// first value that gives no count, or telling where the file ended early or
// could not be read; the file stays open.
void read_pool_values(std::FILE *file, int **allele_counts, int N, int L, int n);
// Allele counts, integers from 0 to 2n, in place of frequencies: the same
// token rules and messages.
void read_pool_count_values(std::FILE *file, int **allele_counts, int N, int L, int n);

// folder's real_data.txt (the working directory when folder is empty) read
// as above; a file that cannot be opened, or a directory, throws run_error.
void read_pool_data(int **allele_counts, int N, int L, int n, const char *folder);
void read_pool_count_data(int **allele_counts, int N, int L, int n, const char *folder);
// One value of real_data.txt as the readers above turn it into a count of
// the 2n copies of a pool: 0 with the reason (the text after "pool P, locus
// L: ") when it gives none.
int frequency_token_count(const std::string &token, int n, int &count, std::string &reason);
int integer_token_count(const std::string &token, int n, int &count, std::string &reason);
typedef void (*pool_data_reader)(int **allele_counts, int N, int L, int n, const char *folder);

#endif
