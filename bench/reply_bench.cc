// Completing a reply by the number of fields its handler set, set in
// their order by name, in a shuffled order, or in the reverse: the
// handler's fields are sorted stably by name, by insertion up to a
// cut-off and by std::stable_sort beyond, and kept in place up to a
// count. The rows on either side of each show what it costs there:
//   build/release/bench/reply_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "http/reply/response.h"

namespace {

enum Order { kSorted, kShuffled, kReversed };

void BM_CompleteFields(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  switch (state.range(1)) {
    case kSorted:
      break;
    case kShuffled:
      std::shuffle(order.begin(), order.end(), std::mt19937(7));
      break;
    case kReversed:
      std::reverse(order.begin(), order.end());
      break;
  }
  http::WrittenReply w;
  for (const int i : order) {
    char name[24];
    std::snprintf(name, sizeof name, "X-Field-%03d", i);
    w.Header().Add(name, "v");
  }
  w.Write("hello");
  const http::ReplyContext ctx{.Date = "Sun, 06 Nov 1994 08:49:37 GMT"};
  http::OutgoingReply out;
  for (auto _ : state) {
    http::CompleteInto(w, ctx, out);
    benchmark::DoNotOptimize(out.Head.View().data());
  }
}
BENCHMARK(BM_CompleteFields)
    ->ArgNames({"fields", "order"})
    ->ArgsProduct({{2, 8, 16, 20, 24, 25, 28, 32, 48}, {kSorted, kShuffled, kReversed}});

}  // namespace

BENCHMARK_MAIN();
