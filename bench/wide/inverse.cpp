// The four-lane inverse (src/wide_kernels.cpp) against one matrix at a time
// (invertDense, src/kernels.h) on 20,000 random matrices of each order,
// alternated over seven rounds; the fastest round of each, in nanoseconds
// per matrix, gathering into lanes and scattering out included.  Checks
// that the two give the same bits.  From the repository root:
//
//   g++ -std=gnu++17 -O2 $(R CMD config --cppflags) -Isrc \
//       bench/wide/inverse.cpp src/wide_kernels.cpp -o /tmp/wide-inverse
//   /tmp/wide-inverse
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "kernels.h"
#include "wide_kernels.h"

namespace {

using Clock = std::chrono::steady_clock;

// Symmetric positive definite matrices, as the samplers invert.
std::vector<double> matrices(int n, int count) {
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> out(static_cast<std::size_t>(count) * n * n), x(n * n);
  for (int m = 0; m < count; m++) {
    for (double &v : x) v = normal(gen);
    double *a = out.data() + static_cast<std::size_t>(m) * n * n;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        double s = i == j ? 1.0 : 0.0;
        for (int k = 0; k < n; k++) s += x[i * n + k] * x[j * n + k];
        a[i * n + j] = s;
      }
  }
  return out;
}

template <class Order>
void compare(Order n, int count) {
  std::vector<double> in = matrices(n, count), one(in.size()), four(in.size());
  std::vector<double> a(n * n), scale(n), scratch(wideInverseScratch(n));
  std::vector<int> pivots(n), unitRows(n);
  InverseWork work{pivots.data(), scale.data(), unitRows.data()};
  double bestOne = 1e30, bestFour = 1e30;
  for (int round = 0; round < 7; round++) {
    auto t0 = Clock::now();
    for (int m = 0; m < count; m++) {
      std::memcpy(a.data(), &in[m * n * n], sizeof(double) * n * n);
      invertDense(a.data(), n, &one[m * n * n], work);
    }
    auto t1 = Clock::now();
    for (int m = 0; m < count; m += kWideLanes) {
      const double *from[kWideLanes];
      double *to[kWideLanes];
      int lanes = std::min(kWideLanes, count - m);
      for (int w = 0; w < lanes; w++) {
        from[w] = &in[(m + w) * n * n];
        to[w] = &four[(m + w) * n * n];
      }
      invertFour(n, from, to, lanes, scratch.data());
    }
    auto t2 = Clock::now();
    bestOne = std::min(bestOne, std::chrono::duration<double>(t1 - t0).count());
    bestFour = std::min(bestFour, std::chrono::duration<double>(t2 - t1).count());
  }
  bool same = std::memcmp(one.data(), four.data(), sizeof(double) * one.size()) == 0;
  std::printf("| %d | %.0f | %.0f | %.2f | %s |\n", static_cast<int>(n),
              1e9 * bestOne / count, 1e9 * bestFour / count, bestOne / bestFour,
              same ? "yes" : "NO");
}

}  // namespace

int main() {
  if (!wideKernelsOn()) {
    std::printf("This processor has no AVX2: matrices are inverted one at a time.\n");
    return 0;
  }
  std::printf("| K | one at a time (ns) | four at a time (ns) | ratio | same bits |\n");
  std::printf("|---|---|---|---|---|\n");
  compare(FixedOrder<4>{}, 20000);
  compare(FixedOrder<8>{}, 20000);
  compare(16, 20000);
}
