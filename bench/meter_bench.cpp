// What watching a transfer costs per piece of data: TransferMeter::Moved
// with a handler listening (the clock read, the cancel flag) and without
// one (the cancel flag alone). Run by hand; docs/benchmarks.md quotes it.
#include <benchmark/benchmark.h>

#include "platform/net/TransferWatch.h"

namespace {

void MovedWatched(benchmark::State& state) {
  platform::TransferWatch watch;
  long long told = 0;
  watch.progress = [&told](const std::string&, long long done, long long) { told = done; };
  platform::TransferMeter meter(&watch, "big.bin", -1);
  meter.Start();
  unsigned long long count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(meter.Moved(count += 4096));
  benchmark::DoNotOptimize(told);
}
BENCHMARK(MovedWatched);

void MovedUnwatched(benchmark::State& state) {
  platform::TransferWatch watch;
  platform::TransferMeter meter(&watch, "big.bin", -1);
  unsigned long long count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(meter.Moved(count += 4096));
}
BENCHMARK(MovedUnwatched);

}  // namespace

BENCHMARK_MAIN();
