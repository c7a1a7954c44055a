/*
 * Checks a hash map from 64-bit keys to 16-byte digests: how text becomes a key, when the table
 * grows and shrinks, where probing starts, and whether long random sequences of operations behave
 * like std::unordered_map. The map takes the hash from the key's own Key method, so a small key
 * type can replace the text keys and force collisions.
 */
#include "Corvenal/Util/Digest.h"
#include "Corvenal/Util/Map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>

using Corvenal::Util::Digest;
using Corvenal::Util::Map;
using Corvenal::Util::MapString;

using Key = MapString<unsigned long long>;
using DigestMap = Map<Key, Digest<16>, 0, 8>;

static_assert(!std::is_copy_constructible_v<DigestMap> && !std::is_copy_assignable_v<DigestMap>);
// An 8-byte key and a 16-byte digest fill the slot exactly, leaving no room for a separate in-use
// flag or padding.
static_assert(sizeof(DigestMap::Slot) == 24);

namespace {

// Spreads v over the digest so that different values give different digests: the low half holds v,
// lowest byte first, and the high half its complement in reverse. For v = 1, byte 0 is 0x01 and
// byte 15 is 0xFE.
Digest<16> DigestOf(uint64_t v)
{
    Digest<16> d{};
    for (int i = 0; i < 8; ++i) {
        d.m_data[i] = static_cast<uint8_t>(v >> (8 * i));
        d.m_data[15 - i] = static_cast<uint8_t>(~v >> (8 * i));
    }
    return d;
}

// A key whose 64-bit value the test chooses, to force collisions and wrap-around.
struct RawKey {
    uint64_t value;
    uint64_t Key() const { return value; }
};

} // namespace

TEST(MapString, KeysFromText)
{
    // lookup3 with length 0 returns its seeded start values unmixed:
    // c = 0xdeadbeef + 2 + 1 (first), b = 0xdeadbeef + 2 (second).
    EXPECT_EQ(Key("").Key(), 0xdeadbef1deadbeffULL);
    EXPECT_EQ(Key(nullptr).Key(), Key("").Key());

    uint32_t first = 2, second = 1;
    Corvenal::Util::hashlittle2("Data\\File.txt", 13, &first, &second);
    EXPECT_EQ(Key("Data\\File.txt").Key(), (uint64_t{second} << 32) | first | 0x3F);

    EXPECT_NE(Key("readme.txt").Key(), Key("README.TXT").Key());
    for (const char* t : {"", "a", "b", "some\\long\\path\\name.bin"})
        EXPECT_EQ(Key(t).Key() & 0x3F, 0x3Fu) << t;
}

TEST(Map, GrowsAndShrinksAtItsThresholds)
{
    DigestMap map;
    EXPECT_EQ(map.Capacity(), 0u);
    Digest<16> out{};
    EXPECT_FALSE(map.Find(Key("x"), out));
    EXPECT_FALSE(map.Remove(Key("x"), out));

    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i)
        names.push_back("file" + std::to_string(i));
    for (int i = 0; i < 6; ++i)
        map[Key(names[i].c_str())] = DigestOf(i);
    EXPECT_EQ(map.Count(), 6u);
    EXPECT_EQ(map.Capacity(), 8u);
    // Six entries are three quarters of 8 slots, the most that capacity holds; the seventh doubles
    // the table.
    map[Key(names[6].c_str())] = DigestOf(6);
    EXPECT_EQ(map.Capacity(), 16u);
    EXPECT_EQ(map.Count(), 7u);

    // An existing key is updated in place.
    map[Key(names[0].c_str())] = DigestOf(100);
    EXPECT_EQ(map.Count(), 7u);

    ASSERT_TRUE(map.Remove(Key(names[1].c_str()), out));
    EXPECT_EQ(out, DigestOf(1));
    EXPECT_EQ(map.Capacity(), 16u); // 6 entries: not yet below 16 * 3 / 8
    ASSERT_TRUE(map.Remove(Key(names[2].c_str()), out));
    EXPECT_EQ(map.Count(), 5u);
    EXPECT_EQ(map.Capacity(), 8u);
    for (int i : {0, 3, 4, 5, 6}) {
        ASSERT_TRUE(map.Find(Key(names[i].c_str()), out)) << i;
        EXPECT_EQ(out, DigestOf(i == 0 ? 100 : i));
    }
    EXPECT_FALSE(map.Find(Key(names[1].c_str()), out));

    map.Empty();
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(map.Capacity(), 0u);
    EXPECT_FALSE(map.Find(Key(names[0].c_str()), out));
    map[Key("again")] = DigestOf(7);
    EXPECT_TRUE(map.Find(Key("again"), out));
}

TEST(Map, ProbingStartsSpreadOverLargeTables)
{
    // The forced low six bits must not decide where probing starts.
    const unsigned capacity = 4096;
    std::set<unsigned> starts;
    for (int i = 0; i < 2048; ++i) {
        std::string name = "Folder\\file" + std::to_string(i) + ".dat";
        starts.insert(DigestMap::StartSlot(Key(name.c_str()).Key(), capacity));
    }
    // If the start came straight from the low bits, 4096 slots would see at most 64 different
    // starts. An even spread of 2048 keys gives about 1600, so 1500 leaves some slack.
    EXPECT_GT(starts.size(), 1500u);

    std::set<unsigned> smallStarts;
    for (int i = 0; i < 64; ++i)
        smallStarts.insert(DigestMap::StartSlot(Key(std::to_string(i).c_str()).Key(), 64));
    // At capacity 64 the forced bits alone would send each key to slot 63; an even spread gives
    // about 40 different starts.
    EXPECT_GT(smallStarts.size(), 30u);
}

TEST(Map, RandomOperationsMatchUnorderedMap)
{
    std::mt19937_64 rng(2024);
    // Keys with only a few distinct start slots, clustered at the table's end
    // so that probe runs wrap around, plus a pool of ordinary text keys.
    auto collidingKey = [&](unsigned pool) {
        uint64_t high = rng() % pool + 1;
        // Shifted by six, these 26-bit values fill the rest of the low half, so together with 64
        // values of high there are at most 128 keys. Inserts, updates and removals therefore keep
        // hitting the same ones.
        uint64_t start = (rng() % 2 ? 0x3FFFFFF : 0x3FFFFFE);
        return (high << 32) | (start << 6) | 0x3F;
    };
    for (int mode = 0; mode < 2; ++mode) {
        Map<RawKey, Digest<16>, 0, 8> map;
        std::unordered_map<uint64_t, Digest<16>> model;
        for (int step = 0; step < 40000; ++step) {
            uint64_t k = mode == 0 ? collidingKey(64)
                                   : Key(("n" + std::to_string(rng() % 3000)).c_str()).Key();
            Digest<16> out{};
            switch (rng() % 5) {
            case 0:
            case 1: {
                Digest<16> v = DigestOf(rng());
                map[RawKey{k}] = v;
                model[k] = v;
                break;
            }
            case 2: {
                bool had = model.count(k) != 0;
                ASSERT_EQ(map.Remove(RawKey{k}, out), had);
                if (had) {
                    ASSERT_EQ(out, model[k]);
                    model.erase(k);
                }
                break;
            }
            default: {
                auto it = model.find(k);
                ASSERT_EQ(map.Find(RawKey{k}, out), it != model.end());
                if (it != model.end()) {
                    ASSERT_EQ(out, it->second);
                }
            }
            }
            ASSERT_EQ(map.Count(), model.size());
            unsigned cap = map.Capacity();
            ASSERT_TRUE(cap == 0 || (cap >= 8 && (cap & (cap - 1)) == 0));
            // Count stays at or below three quarters of the capacity: at 8 slots, 4 * count < 28
            // allows 6 but not 7. At capacity 0 it allows no entry.
            ASSERT_LT(uint64_t{map.Count()} * 4, uint64_t{cap} * 3 + 4);
        }
        // A last sweep over the model, as the random lookups may have missed some surviving keys.
        for (const auto& [k, v] : model) {
            Digest<16> out{};
            ASSERT_TRUE(map.Find(RawKey{k}, out));
            ASSERT_EQ(out, v);
        }
    }
}
