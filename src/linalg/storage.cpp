// Heap storage for Vectors and Matrices, with one message per failure.
#include "driver.h"
#include "linalg.h"

#include <cstdlib>

#ifdef POOLEDHAP_ALLOC_FAULTS
static long long allocation_count = 0;
// Zero disables the fault, since the count is raised before it is compared and so is at least 1.
static long long failing_allocation = 0;
// Restarts the count, so k is relative to this call: with k = 3, a matrix of three rows gets its
// pointer table and row 0, then row 1 fails; later requests succeed again.
void set_allocation_fault(long long k) {
  allocation_count = 0;
  failing_allocation = k;
}
#else
void set_allocation_fault(long long) {}
#endif

// An empty array (the pair table of a single locus) is valid storage, so a
// zero size still asks for one byte rather than risk a null answer.
void *allocate_bytes(std::size_t bytes) {
#ifdef POOLEDHAP_ALLOC_FAULTS
  if (++allocation_count == failing_allocation) return nullptr;
#endif
  return std::malloc(bytes == 0 ? 1 : bytes);
}

// The elements are left uninitialised, and the caller releases them with free_vector.
double *new_vector(long long length, const char *message, int wait) {
  void *p = allocate_bytes(static_cast<std::size_t>(length) * sizeof(double));
  if (p == nullptr) fail_run(message, wait);
  return static_cast<double *>(p);
}

// Each row is its own block, so elements are contiguous within a row but not from one row to the
// next.
template <typename T>
static T **new_rows(long long rows, long long cols, const char *pointer_message,
                    const char *row_message, int wait) {
  void *table = allocate_bytes(static_cast<std::size_t>(rows) * sizeof(T *));
  // The loop below writes through the table, so fail_run must not return here.
  if (table == nullptr) fail_run(pointer_message, wait);
  T **m = static_cast<T **>(table);
  for (long long r = 0; r < rows; r++) {
    m[r] = static_cast<T *>(allocate_bytes(static_cast<std::size_t>(cols) * sizeof(T)));
    if (m[r] == nullptr) fail_run(row_message, wait);
  }
  return m;
}

double **new_matrix(long long rows, long long cols, const char *pointer_message,
                    const char *row_message, int wait) {
  return new_rows<double>(rows, cols, pointer_message, row_message, wait);
}

int **new_int_matrix(long long rows, long long cols, const char *pointer_message,
                     const char *row_message, int wait) {
  return new_rows<int>(rows, cols, pointer_message, row_message, wait);
}

void free_vector(double *v) { std::free(v); }

// Needs the row count used at allocation; rows go first because their pointers live in the table.
template <typename T>
static void free_rows(T **m, long long rows) {
  for (long long r = 0; r < rows; r++) std::free(m[r]);
  std::free(m);
}

void free_matrix(double **m, long long rows) { free_rows(m, rows); }
void free_int_matrix(int **m, long long rows) { free_rows(m, rows); }
