// An open-addressing hash map from precomputed 64-bit text keys to small
// values: the archive engine's table of expected file digests.
#pragma once

#include "Corvenal/Memory.h"
#include "Corvenal/Util/Hash.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace Corvenal::Util {

// A key made from a text: the second lookup3 hash in the high 32 bits, the
// first in the low 32 bits with its low six bits set, so that no key is 0.
template <class T>
class MapString {
    static_assert(sizeof(T) == 8, "a MapString key is 64 bits");

public:
    explicit MapString(const char* text)
    {
        if (!text)
            text = "";
        uint32_t first = 2;
        uint32_t second = 1;
        hashlittle2(text, std::strlen(text), &first, &second);
        m_key = static_cast<T>(second) << 32 | (first | 0x3Fu);
    }
    T Key() const { return m_key; }
    friend bool operator==(const MapString&, const MapString&) = default;

private:
    T m_key;
};

// Slots hold the key (0: empty) followed by the value. The table keeps at
// least MinCapacity slots once allocated, a power of two, at most 3/4 full.
template <class K, class V, unsigned InitialCapacity = 0, unsigned MinCapacity = 8>
class Map {
    static_assert(std::is_trivially_copyable_v<V>, "values are moved as raw slots");
    static_assert(MinCapacity >= 1 && (MinCapacity & (MinCapacity - 1)) == 0, "capacity is a power of two");
    static_assert(InitialCapacity == 0 || (InitialCapacity & (InitialCapacity - 1)) == 0,
                  "capacity is a power of two");

public:
    using KeyWord = decltype(std::declval<const K&>().Key());
    struct Slot {
        KeyWord key;
        V value;
    };

    Map()
    {
        if (InitialCapacity)
            Resize(InitialCapacity > MinCapacity ? InitialCapacity : MinCapacity);
    }
    ~Map() { Empty(); }

    // A copy would release the slot array twice.
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    // The value of key, inserted uninitialised when absent; the caller assigns it.
    V& operator[](const K& key)
    {
        if (uint64_t{m_count} * 4 >= uint64_t{m_capacity} * 3)
            Resize(m_capacity ? m_capacity * 2 : MinCapacity);
        Slot& slot = m_slots[Search(key.Key())];
        if (slot.key == 0) {
            slot.key = key.Key();
            ++m_count;
        }
        return slot.value;
    }

    bool Find(const K& key, V& value) const
    {
        if (!m_capacity)
            return false;
        const Slot& slot = m_slots[Search(key.Key())];
        if (slot.key == 0)
            return false;
        value = slot.value;
        return true;
    }

    bool Remove(const K& key, V& value)
    {
        if (!m_capacity)
            return false;
        unsigned hole = Search(key.Key());
        if (m_slots[hole].key == 0)
            return false;
        value = m_slots[hole].value;
        m_slots[hole].key = 0;
        --m_count;
        if (uint64_t{m_count} * 8 < uint64_t{m_capacity} * 3 && m_capacity >= 9) {
            Resize(m_capacity / 2 > MinCapacity ? m_capacity / 2 : MinCapacity);
            return true;
        }
        // Close the gap: an entry moves back into the hole when its search
        // would now stop there, i.e. the hole lies between its start and it.
        const unsigned mask = m_capacity - 1;
        for (unsigned j = (hole + 1) & mask; m_slots[j].key != 0; j = (j + 1) & mask) {
            unsigned start = StartSlot(m_slots[j].key);
            if (((hole - start) & mask) < ((j - start) & mask)) {
                m_slots[hole] = m_slots[j];
                m_slots[j].key = 0;
                hole = j;
            }
        }
        return true;
    }

    void Empty()
    {
        if (m_slots)
            Memory::Free(m_slots);
        m_slots = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    unsigned Count() const { return m_count; }
    unsigned Capacity() const { return m_capacity; }

    // Where probing for key starts. Text keys have their low six bits forced
    // to 1, so it starts from the bits above them: the low bits would leave
    // only capacity/64 start slots.
    static unsigned StartSlot(KeyWord key, unsigned capacity)
    {
        return static_cast<unsigned>(key >> 6) & (capacity - 1);
    }

private:
    unsigned StartSlot(KeyWord key) const { return StartSlot(key, m_capacity); }

    // The slot holding key, or the empty slot where it would go. The table is
    // never full, so the walk always ends.
    unsigned Search(KeyWord key) const
    {
        const unsigned mask = m_capacity - 1;
        unsigned i = StartSlot(key);
        while (m_slots[i].key != 0 && m_slots[i].key != key)
            i = (i + 1) & mask;
        return i;
    }

    void Resize(unsigned capacity)
    {
        if (capacity == 0 || uint64_t{capacity} * sizeof(Slot) > 0xffffffffu)
            throw std::bad_alloc();
        auto* slots = static_cast<Slot*>(
            Memory::Allocate(static_cast<unsigned>(capacity * sizeof(Slot)), 0, "", 0, "Util::Map"));
        if (!slots)
            throw std::bad_alloc();
        for (unsigned i = 0; i < capacity; ++i)
            slots[i].key = 0;
        Slot* old = m_slots;
        unsigned oldCapacity = m_capacity;
        m_slots = slots;
        m_capacity = capacity;
        for (unsigned i = 0; i < oldCapacity; ++i) {
            if (old[i].key != 0)
                m_slots[Search(old[i].key)] = old[i];
        }
        if (old)
            Memory::Free(old);
    }

    Slot* m_slots = nullptr;
    unsigned m_count = 0;
    unsigned m_capacity = 0;
};

} // namespace Corvenal::Util
