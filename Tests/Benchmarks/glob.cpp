// SimpleGlob on patterns of N stars that must fail at the last character.
#include "Corvenal/File.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_GlobManyStars(benchmark::State& state)
{
    const int stars = static_cast<int>(state.range(0));
    const std::string text(static_cast<std::size_t>(stars) * 10, 'a');
    std::string pattern;
    for (int i = 0; i < stars; ++i)
        pattern += "*a";
    pattern += "*b";
    for (auto _ : state)
        benchmark::DoNotOptimize(Corvenal::File::SimpleGlob(text.c_str(), pattern.c_str()));
    state.SetComplexityN(stars);
}

} // namespace

BENCHMARK(BM_GlobManyStars)->RangeMultiplier(2)->Range(4, 256)->Complexity();
BENCHMARK_MAIN();
