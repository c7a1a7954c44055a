// 256 MiB from nginx on loopback: through MakeLocalBlocking, and with curl
// fetching the same file in 1 MiB range requests, in the same run.
#include "Source/Packages/Streaming/StreamingTestUtil.h"

#include "Corvenal/File.h"
#include "Corvenal/Streaming/Streaming.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

// The LL suffix makes the shift 64-bit; the result is 268435456 bytes, a whole multiple of 1 MiB,
// so the last curl range ends exactly at k_size - 1.
constexpr long long k_size = 256LL << 20;

// Member order matters: server is declared after tmp, so it is destroyed first and nginx goes away
// before the folder it serves from.
struct Setup {
    TestSupport::TempFolder tmp;
    std::unique_ptr<TestSupport::NginxServer> server;

    Setup()
    {
        std::filesystem::create_directories(tmp / "www");
        std::filesystem::create_directories(tmp / "nginx");
        std::filesystem::create_directories(tmp / "work");
        StreamTest::WriteFile(tmp / "source.bin", StreamTest::RandomBytes(static_cast<std::size_t>(k_size), 7));
        StreamTest::MakeBlocks(tmp / "source.bin", tmp / "www/plain.bin", 0, 0);
        StreamTest::MakeBlocks(tmp / "source.bin", tmp / "www/blocks.bin", 65536, 0);
        server = std::make_unique<TestSupport::NginxServer>(tmp / "nginx", StreamTest::ServeFolder(tmp / "www"));
    }
};

// Built on the first call and shared by the benchmarks, so the 256 MiB source is generated once,
// outside the timed loops.
Setup& TheSetup()
{
    static Setup s;
    return s;
}

void MakeLocal(benchmark::State& state, int block)
{
    Setup& s = TheSetup();
    // A nonzero block picks the file written with blocks. The same number goes into the manifest
    // entry below, so it must match the 65536 given to MakeBlocks in Setup.
    std::string name = block ? "blocks.bin" : "plain.bin";
    for (auto _ : state) {
        state.PauseTiming();
        std::string local = s.tmp / ("work/" + name);
        // Drops the previous iteration's result, so each run starts without a local file.
        std::filesystem::remove(local);
        StreamTest::FileSpec layout{local, name, k_size, block, 0};
        StreamTest::WriteFile(s.tmp / "manifest.txt", StreamTest::Manifest({{"s", s.server->Url("/")}}, {layout}));
        Corvenal::Streaming::InitializeStreaming((s.tmp / "manifest.txt").c_str(), (s.tmp / "work").c_str(), nullptr);
        Corvenal::File::StreamRecord* rec = nullptr;
        Corvenal::File::Open(local.c_str(), Corvenal::File::k_modeRead, rec);
        state.ResumeTiming();
        // The one step inside the timed span; opening, closing and comparing happen while the
        // timer is paused.
        bool ok = Corvenal::Streaming::MakeLocalBlocking(rec, 0, k_size, nullptr, nullptr);
        state.PauseTiming();
        Corvenal::File::Close(rec);
        Corvenal::Streaming::ShutdownStreaming();
        if (!ok || !StreamTest::SamePrefix(local, s.tmp / "source.bin", k_size))
            state.SkipWithError("download failed");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * k_size);
}

void BM_MakeLocalBlockingPlain(benchmark::State& state) { MakeLocal(state, 0); }
void BM_MakeLocalBlocking64KiBBlocks(benchmark::State& state) { MakeLocal(state, 65536); }

void BM_CurlRanges1MiB(benchmark::State& state)
{
    Setup& s = TheSetup();
    std::string config;
    // Range ends are inclusive, hence the -1: the first entry asks 0-1048575, the next
    // 1048576-2097151, 256 entries in all.
    for (long long at = 0; at < k_size; at += 1 << 20)
        config += "url = \"" + s.server->Url("/plain.bin") + "\"\nrange = " + std::to_string(at) + "-" +
                  std::to_string(at + (1 << 20) - 1) + "\noutput = \"/dev/null\"\n";
    StreamTest::WriteFile(s.tmp / "curl.cfg", config);
    for (auto _ : state) {
        if (StreamTest::Run({"curl", "-s", "--config", s.tmp / "curl.cfg"}) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * k_size);
}

// Real time is used because curl's work happens in another process, which this thread's CPU time
// would leave out.
BENCHMARK(BM_CurlRanges1MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MakeLocalBlockingPlain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MakeLocalBlocking64KiBBlocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
