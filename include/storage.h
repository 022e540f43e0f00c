// Storage, the lowest layer: the heap arrays every stage holds, what they
// cost, and the tracking that lets a failed data set give them all back.
#ifndef POOLEDHAP_STORAGE_H
#define POOLEDHAP_STORAGE_H

#include <cstddef>

#include "run_error.h"

// A Vector is a heap array of doubles; a Matrix is a heap array of row
// pointers with one heap array per row. Every allocation goes through
// allocate_bytes; a failure throws run_error with the given message and
// whether the console is to wait for one key after it.
void *allocate_bytes(std::size_t bytes);
double *new_vector(long long length, const char *message, int wait);
double **new_matrix(long long rows, long long cols, const char *pointer_message,
                    const char *row_message, int wait);
int **new_int_matrix(long long rows, long long cols, const char *pointer_message,
                     const char *row_message, int wait);
void free_vector(double *v);
void free_matrix(double **m, long long rows);
void free_int_matrix(int **m, long long rows);

// The shape of one array as the helpers above allocate it: a Vector is one
// allocation of cols elements (rows is 0), a Matrix one allocation of rows
// pointers and then one of cols elements per row. Each stage lists the
// arrays it holds with these, allocates from the list, and the memory check
// adds the lists up.
struct array_shape {
  long long rows;     // 0 for a Vector
  long long cols;
  long long element;  // bytes per element
};
array_shape vector_shape(long long length);
array_shape matrix_shape(long long rows, long long cols);
array_shape int_matrix_shape(long long rows, long long cols);
// What the allocator takes out of memory for one request of `bytes`, and for
// every allocation of whole arrays.
long long allocation_cost(long long bytes);
long long array_cost(const array_shape &shape);
long long arrays_cost(const array_shape *shapes, int count);
// The allocations above, of a listed shape.
double *new_shaped_vector(const array_shape &shape, const char *message, int wait);
double **new_shaped_matrix(const array_shape &shape, const char *pointer_message,
                           const char *row_message, int wait);
int **new_shaped_int_matrix(const array_shape &shape, const char *pointer_message,
                            const char *row_message, int wait);

// Tracking, per thread: while it is on, every Vector and Matrix row the
// thread allocates carries a 16-byte header linking it into the thread's list
// of live allocations, so that a data set that fails half way (in the batch
// program) can have everything it still held released at once.
void track_allocations_on_this_thread(int on);
void release_tracked_allocations();
// 1 when the system refused a tracked allocation since tracking began.
int tracked_allocation_failed();

// Test hook: from this call on, the k-th call of allocate_bytes (counting
// from 1, over all threads) returns null. k = 0, the default, disables it.
void set_allocation_fault(long long k);

#endif
