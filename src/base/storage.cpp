// Heap storage for Vectors and Matrices, with one message per failure.
#include "storage.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

// The tests' allocation fault: a count kept only while a fault is set, so
// that an ordinary run pays one relaxed load per allocation.
static std::atomic<long long> allocation_count{0};
static std::atomic<long long> failing_allocation{0};

void set_allocation_fault(long long k) {
  allocation_count.store(0);
  failing_allocation.store(k);
}

static bool allocation_fails() {
  long long k = failing_allocation.load(std::memory_order_relaxed);
  return k != 0 && allocation_count.fetch_add(1) + 1 == k;
}

// Tracking of live allocations, per thread, while the batch program runs a
// data set: a header before each block links it into a list, so a failed
// data set's storage can be released. Linking and unlinking are O(1) in any
// order of release. 16 bytes keep the blocks aligned as malloc aligns them.
namespace {
struct tracked_header {
  tracked_header *prev, *next;
};
static_assert(sizeof(tracked_header) == 16, "the header keeps 16-byte alignment");
thread_local int tracking = 0;
thread_local int tracked_failure = 0;
thread_local tracked_header *live_head = nullptr;

void *tracked_allocation(std::size_t bytes) {
  if (bytes > SIZE_MAX - sizeof(tracked_header)) return nullptr;
  tracked_header *h = static_cast<tracked_header *>(std::malloc(sizeof(tracked_header) + bytes));
  if (h == nullptr) {
    tracked_failure = 1;
    return nullptr;
  }
  h->prev = nullptr;
  h->next = live_head;
  if (live_head != nullptr) live_head->prev = h;
  live_head = h;
  return h + 1;
}

void release_tracked(void *p) {
  tracked_header *h = static_cast<tracked_header *>(p) - 1;
  if (h->prev != nullptr)
    h->prev->next = h->next;
  else
    live_head = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  std::free(h);
}

void release_bytes(void *p) {
  if (p == nullptr) return;
  if (tracking)
    release_tracked(p);
  else
    std::free(p);
}
}  // namespace

void track_allocations_on_this_thread(int on) {
  if (!on) release_tracked_allocations();
  tracking = on;
  if (on) tracked_failure = 0;
}

int tracked_allocation_failed() { return tracked_failure; }

void release_tracked_allocations() {
  while (live_head != nullptr) release_tracked(live_head + 1);
}

// An empty array (the pair table of a single locus) is valid storage, so a
// zero size still asks for one byte rather than risk a null answer.
void *allocate_bytes(std::size_t bytes) {
  if (allocation_fails()) return nullptr;
  if (bytes == 0) bytes = 1;
  return tracking ? tracked_allocation(bytes) : std::malloc(bytes);
}

double *new_vector(long long length, const char *message, int wait) {
  void *p = allocate_bytes(static_cast<std::size_t>(length) * sizeof(double));
  if (p == nullptr) throw run_error(message, wait != 0, error_kind::out_of_memory);
  return static_cast<double *>(p);
}

template <typename T>
static T **new_rows(long long rows, long long cols, const char *pointer_message,
                    const char *row_message, int wait) {
  void *table = allocate_bytes(static_cast<std::size_t>(rows) * sizeof(T *));
  if (table == nullptr) throw run_error(pointer_message, wait != 0, error_kind::out_of_memory);
  T **m = static_cast<T **>(table);
  for (long long r = 0; r < rows; r++) {
    m[r] = static_cast<T *>(allocate_bytes(static_cast<std::size_t>(cols) * sizeof(T)));
    if (m[r] == nullptr) throw run_error(row_message, wait != 0, error_kind::out_of_memory);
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

void free_vector(double *v) { release_bytes(v); }

template <typename T>
static void free_rows(T **m, long long rows) {
  if (m == nullptr) return;
  for (long long r = 0; r < rows; r++) release_bytes(m[r]);
  release_bytes(m);
}

void free_matrix(double **m, long long rows) { free_rows(m, rows); }
void free_int_matrix(int **m, long long rows) { free_rows(m, rows); }

array_shape vector_shape(long long length) { return {0, length, sizeof(double)}; }
array_shape matrix_shape(long long rows, long long cols) { return {rows, cols, sizeof(double)}; }
array_shape int_matrix_shape(long long rows, long long cols) { return {rows, cols, sizeof(int)}; }

// The C library's allocator keeps 8 bytes of bookkeeping with each block and
// hands out blocks in steps of 16 bytes, 32 at the least; a block it maps on
// its own (the large ones) takes whole pages. Other allocators are close.
// A tracked block carries its header as well.
static const long long mapped_block = 128 * 1024, page = 4096;

long long allocation_cost(long long bytes) {
  if (bytes <= 0) bytes = 1;  // allocate_bytes asks for one byte then
  if (tracking) bytes += sizeof(tracked_header);
  if (bytes >= mapped_block) return (bytes + 16 + page - 1) / page * page;
  long long block = (bytes + 8 + 15) / 16 * 16;
  return block < 32 ? 32 : block;
}

long long array_cost(const array_shape &shape) {
  long long row = allocation_cost(shape.cols * shape.element);
  if (shape.rows == 0) return row;
  return allocation_cost(shape.rows * static_cast<long long>(sizeof(void *))) + shape.rows * row;
}

long long arrays_cost(const array_shape *shapes, int count) {
  long long total = 0;
  for (int i = 0; i < count; i++) total += array_cost(shapes[i]);
  return total;
}

double *new_shaped_vector(const array_shape &shape, const char *message, int wait) {
  return new_vector(shape.cols, message, wait);
}

double **new_shaped_matrix(const array_shape &shape, const char *pointer_message,
                           const char *row_message, int wait) {
  return new_matrix(shape.rows, shape.cols, pointer_message, row_message, wait);
}

int **new_shaped_int_matrix(const array_shape &shape, const char *pointer_message,
                            const char *row_message, int wait) {
  return new_int_matrix(shape.rows, shape.cols, pointer_message, row_message, wait);
}
