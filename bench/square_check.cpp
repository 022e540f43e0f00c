// Long check of the fast square against pow(x, 2.0): COUNT arguments (default
// 1e9) drawn like the real ones, split over THREADS threads (default 6).
// Prints how many were compared and every argument whose two squares
// differ in any bit (there must be none).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "linalg.h"
#include "square_sample.h"

struct tally {
  long long compared = 0, differ = 0;
};

static void check_range(std::uint64_t seed, long long count, tally &t) {
  square_sampler s{seed};
  for (long long i = 0; i < count; i++) {
    double x = s.draw();
    double fast = exact_square(x), slow = std::pow(x, 2.0);
    std::uint64_t a, b;
    std::memcpy(&a, &fast, sizeof a);
    std::memcpy(&b, &slow, sizeof b);
    t.compared++;
    if (a != b) {
      t.differ++;
      std::printf("differs: x=%a fast=%a pow=%a\n", x, fast, slow);
    }
  }
}

int main(int argc, char **argv) {
  long long count = argc > 1 ? std::atoll(argv[1]) : 1000000000LL;
  int threads = argc > 2 ? std::atoi(argv[2]) : 6;
  std::vector<tally> tallies(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++)
    pool.emplace_back(check_range, 0x5eed0000ULL + 7919ULL * i,
                      count / threads + (i < count % threads ? 1 : 0), std::ref(tallies[i]));
  for (std::thread &t : pool) t.join();
  tally all;
  for (const tally &t : tallies) {
    all.compared += t.compared;
    all.differ += t.differ;
  }
  std::printf("compared %lld, differing %lld\n", all.compared, all.differ);
  return all.differ == 0 ? 0 : 1;
}
