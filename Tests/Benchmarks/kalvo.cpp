// Name hashing and the table cipher run for every lookup and every table
// loaded or written.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/Encrypt.h"

static void BM_ClassicNameHash(benchmark::State& state)
{
    std::string const name = "Agent.app\\Contents\\Resources\\English.lproj\\Localizable.strings";
    for (auto _ : state)
        benchmark::DoNotOptimize(System_KLVEncrypt::Hash(name.c_str(), System_KLVEncrypt::HashType::NameA));
    // Counts the characters of the name without its terminator, so the rate is per hashed
    // character.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(name.size()));
}
BENCHMARK(BM_ClassicNameHash);

static void BM_HetNameHash(benchmark::State& state)
{
    std::string const name = "Agent.app\\Contents\\Resources\\English.lproj\\Localizable.strings";
    for (auto _ : state)
        benchmark::DoNotOptimize(HashEntryTable::CalculateHash(name.c_str()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(name.size()));
}
BENCHMARK(BM_HetNameHash);

// A hash table of 65536 slots is 1 MiB.
static void BM_DecipherTable(benchmark::State& state)
{
    std::vector<uint8_t> table(1 << 20, 0xA5);
    for (auto _ : state) {
        // There is no separate output and the table is never refilled, so each later iteration
        // works on the bytes the one before left behind.
        System_KLVEncrypt::Decrypt(table.data(), static_cast<unsigned>(table.size()), 0x1234567u);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(table.size()));
}
BENCHMARK(BM_DecipherTable);

static void BM_ClassicLookup(benchmark::State& state)
{
    ARCHIVEREC rec;
    // 40000 names in 65536 slots fill about 61 percent of the table, so collisions occur but free
    // slots remain.
    ClearTables(&rec, 65536);
    std::vector<std::string> names;
    for (int i = 0; i < 40000; ++i) {
        names.push_back("Data\\file" + std::to_string(i) + ".bin");
        HASHENTRY e{};
        e.nameCheckA = System_KLVEncrypt::Hash(names.back().c_str(), System_KLVEncrypt::HashType::NameA);
        e.nameCheckB = System_KLVEncrypt::Hash(names.back().c_str(), System_KLVEncrypt::HashType::NameB);
        e.blockIndex = static_cast<uint32_t>(i);
        // The mask replaces a modulo and holds only because the slot count, 65536, is a power of
        // two.
        size_t slot = System_KLVEncrypt::Hash(names.back().c_str(), System_KLVEncrypt::HashType::TableOffset) & 0xFFFF;
        // Linear probing: a blockIndex of 0xFFFFFFFF marks a free slot, and slot 65535 wraps to 0.
        // The loop ends because the table never fills.
        while (rec.hashEntries[slot].blockIndex != 0xFFFFFFFFu)
            slot = (slot + 1) & 0xFFFF;
        rec.hashEntries[slot] = e;
    }
    // Walks the names in insertion order and starts over after the last, so each lookup is for a
    // name that was inserted.
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(SearchHashTable(&rec, names[i++ % names.size()].c_str(), true));
}
BENCHMARK(BM_ClassicLookup);
BENCHMARK_MAIN();
