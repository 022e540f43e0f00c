// Arguments drawn like the squares the tool takes: differences of two close
// probabilities, multipliers and curvature terms, counts minus their means,
// and values anywhere in the range of doubles (tiny, huge, subnormal, zero,
// non-finite). Shared by the unit test and the long check in bench/.
#ifndef POOLEDHAP_SQUARE_SAMPLE_H
#define POOLEDHAP_SQUARE_SAMPLE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

struct square_sampler {
  std::uint64_t state;

  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double log_uniform(double lo_exp, double hi_exp) {
    return std::exp2(lo_exp + (hi_exp - lo_exp) * unit());
  }
  double sign() { return (next() & 1) ? -1.0 : 1.0; }

  double draw() {
    switch (next() % 6) {
      case 0: {  // p0[g] - p1[g]: two nearby probabilities
        double p = log_uniform(-60, 0);
        double q = p * (1.0 + sign() * log_uniform(-50, -1));
        return p - q;
      }
      case 1:  // entries of lambda, x, HF, u
        return sign() * log_uniform(-40, 40);
      case 2: {  // an allele count minus the mean count over N pools
        int n = 1 + static_cast<int>(next() % 400);
        int N = 2 + static_cast<int>(next() % 200);
        long long total = static_cast<long long>(next() % (2ULL * n * N + 1));
        double mean = static_cast<double>(total) / static_cast<double>(N);
        return static_cast<double>(next() % (2ULL * n + 1)) - mean;
      }
      case 3:  // any finite double but the edges of the range
        return sign() * log_uniform(-1070, 1023);
      case 4: {  // raw bit patterns: subnormals, infinities, NaNs included
        std::uint64_t bits = next();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      default: {  // near the bounds of the fast path and powers of two
        const double edges[] = {0x1p-480, 0x1p+510, 1.0, 0.5, 2.0, 0.0, -0.0,
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::infinity()};
        double e = edges[next() % 9];
        return sign() * std::nextafter(e, (next() & 1) ? 0.0 : HUGE_VAL) *
               (1.0 + static_cast<double>(next() % 4) * 0x1p-52);
      }
    }
  }
};

#endif
