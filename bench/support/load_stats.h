// What the load runs of the web benchmarks count per client thread, the sum over the threads,
// and the percentiles of the exchange times.
#ifndef LOAD_STATS_H
#define LOAD_STATS_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench_support {

struct LoadResult {
  size_t done = 0, failed = 0, reused = 0;
  double seconds = 0;
  std::vector<double> micros;  // one per completed exchange
};

// The threads' results added up over the run's `seconds`.
inline LoadResult merge(std::vector<LoadResult>& per, double seconds) {
  LoadResult all;
  all.seconds = seconds;
  for (LoadResult& r : per) {
    all.done += r.done;
    all.failed += r.failed;
    all.reused += r.reused;
    all.micros.insert(all.micros.end(), r.micros.begin(), r.micros.end());
  }
  return all;
}

// The q-quantile (0 to 1) of the values, reordering them; 0 for none.
inline double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace bench_support

#endif
