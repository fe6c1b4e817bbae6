#pragma once

#include <benchmark/benchmark.h>

#include "bench_files.h"

namespace varnel_bench {

// For Apply: a benchmark on each of the scaling thread counts, timed by the wall clock, so
// that its items per second are what all the threads do together.
inline void on_scaling_threads(benchmark::internal::Benchmark* b)
{
    for (const int n : scaling_thread_counts()) {
        b->Threads(n);
    }
    b->UseRealTime();
}

} // namespace varnel_bench
