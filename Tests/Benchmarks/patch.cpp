// Applying a patch between two files of CVN_PATCH_BENCH_MB megabytes (default 50):
// ours in memory on the uncompressed layout, Debian's bspatch on the bsdiff
// original (file to file, bzip2 included). Making the patch with bsdiff once
// takes a while on large files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "Support/PatchWriter.h"

using namespace PatchWriter;

namespace {

struct Fixture {
    TempDir dir;
    Bytes source, target, patch;
    fs::path oldFile, patchFile, outFile;

    Fixture()
    {
        const char* mb = std::getenv("CVN_PATCH_BENCH_MB");
        const size_t size = size_t(mb ? std::atoi(mb) : 50) << 20;
        // Text-like data that bsdiff can match, then scattered edits, an insert and a cut.
        std::mt19937 rng(7);
        source.resize(size);
        for (auto& b : source)
            b = uint8_t('a' + rng() % 16);
        target = source;
        for (size_t i = 0; i < target.size(); i += 4099)
            target[i] = uint8_t(target[i] + 1);
        target.insert(target.begin() + target.size() / 3, 100000, 'Z');
        target.erase(target.begin() + 2 * target.size() / 3, target.begin() + 2 * target.size() / 3 + 50000);

        oldFile = dir.path() / "old";
        patchFile = dir.path() / "patch";
        outFile = dir.path() / "out";
        WriteFile(oldFile, source);
        WriteFile(dir.path() / "new", target);
        if (RunProgram({"bsdiff", oldFile, dir.path() / "new", patchFile}) != 0)
            throw std::runtime_error("bsdiff failed");
        patch = V2Patch("BSDP", source, target, ConvertPeerPatch(ReadFile(patchFile)));
    }
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

void Ours(benchmark::State& state)
{
    Fixture& f = Shared();
    Bytes out(f.target.size());
    for (auto _ : state) {
        if (!ApplyTo(f.patch, f.source, out))
            state.SkipWithError("apply failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != f.target)
        state.SkipWithError("wrong result");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void DebianBspatch(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state) {
        if (RunProgram({"bspatch", f.oldFile, f.outFile, f.patchFile}) != 0)
            state.SkipWithError("bspatch failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.target.size()));
}

} // namespace

BENCHMARK(Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DebianBspatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
