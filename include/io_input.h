// The folder readers both front ends share, the data file: real_data.txt
// read into allele counts, and the helpers every reader of a folder uses.
#ifndef POOLEDHAP_IO_INPUT_H
#define POOLEDHAP_IO_INPUT_H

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

// folder/name, or name alone when folder is empty.
std::string path_in_folder(const std::string &folder, const char *name);
// A directory opens for reading on some systems and then reads as an empty
// file: when file is one, it is closed and "NAME is a directory, not a file"
// thrown (kind cannot_open).
void refuse_directory(std::FILE *file, const char *name);
// A value as a person can read it in one line of a message: its first 40
// bytes, each one outside printable ASCII as '?', then "..." when cut.
std::string printable_token(const std::string &token);

#endif
