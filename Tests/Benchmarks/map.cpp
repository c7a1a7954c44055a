// The digest map on archive-sized name tables: insertion of every name, then a
// lookup of each. Large tables show whether probing stays short.
#include "Corvenal/Util/Digest.h"
#include "Corvenal/Util/Map.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

using Key = Corvenal::Util::MapString<unsigned long long>;
using DigestMap = Corvenal::Util::Map<Key, Corvenal::Util::Digest<16>, 0, 8>;

namespace {

// The running number keeps the names distinct while 97 folders repeat: i = 97 gives
// Data\Folder0\file97.bin. Keys are made before the timed loop, so building them is not measured.
std::vector<Key> Keys(int n)
{
    std::vector<Key> keys;
    keys.reserve(n);
    for (int i = 0; i < n; ++i)
        keys.emplace_back(("Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".bin").c_str());
    return keys;
}

void BM_MapInsertFind(benchmark::State& state)
{
    const std::vector<Key> keys = Keys(static_cast<int>(state.range(0)));
    Corvenal::Util::Digest<16> out{};
    // The map is made anew in each iteration, so growth from empty and destruction count towards
    // the time.
    for (auto _ : state) {
        DigestMap map;
        for (const Key& k : keys)
            map[k] = out;
        for (const Key& k : keys)
            benchmark::DoNotOptimize(map.Find(k, out));
    }
    // One item is one key, which stands for an insertion and a lookup together.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(keys.size()));
}

void BM_UnorderedMapInsertFind(benchmark::State& state)
{
    const std::vector<Key> keys = Keys(static_cast<int>(state.range(0)));
    Corvenal::Util::Digest<16> out{};
    for (auto _ : state) {
        std::unordered_map<unsigned long long, Corvenal::Util::Digest<16>> map;
        // Uses the 64-bit number already held by the key, so neither this map nor the timing
        // involves the strings.
        for (const Key& k : keys)
            map[k.Key()] = out;
        for (const Key& k : keys)
            benchmark::DoNotOptimize(map.find(k.Key()));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(keys.size()));
}

} // namespace

BENCHMARK(BM_MapInsertFind)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapInsertFind)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
