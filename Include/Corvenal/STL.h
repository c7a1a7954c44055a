// Ordering, equality and hash functors for the core's string containers, a
// string hash set, and KeyString_, a cheap map key that either points at a
// text it does not own or shares a reference-counted copy of it.
#pragma once

#include "Corvenal/Memory.h"
#include "Corvenal/Util/Hash.h"

#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>

namespace System_STL {

inline const char* Text(const char* s) { return s; }
inline const char* Text(const std::string& s) { return s.c_str(); }
inline const char* Text(const Corvenal::string& s) { return s.c_str(); }

inline int CaseSensitiveCompare(const char* a, const char* b) { return std::strcmp(a, b); }
inline int CaseInsensitiveCompare(const char* a, const char* b) { return strcasecmp(a, b); }

// A null text comes before any other; a text is not before itself.
template <int (*Compare)(const char*, const char*)>
struct Less {
    bool operator()(const char* a, const char* b) const
    {
        if (a == b)
            return false;
        if (!a || !b)
            return !a;
        return Compare(a, b) < 0;
    }
    bool operator()(const std::string& a, const std::string& b) const { return (*this)(a.c_str(), b.c_str()); }
    bool operator()(const Corvenal::string& a, const Corvenal::string& b) const
    {
        return (*this)(a.c_str(), b.c_str());
    }
};

// False when either text is null.
template <int (*Compare)(const char*, const char*)>
struct Equal {
    bool operator()(const char* a, const char* b) const { return a && b && Compare(a, b) == 0; }
    bool operator()(const std::string& a, const std::string& b) const { return (*this)(a.c_str(), b.c_str()); }
    bool operator()(const Corvenal::string& a, const Corvenal::string& b) const
    {
        return (*this)(a.c_str(), b.c_str());
    }
};

template <uint32_t (*HashText)(const char*)>
struct Hash {
    size_t operator()(const char* s) const { return HashText(s); }
    size_t operator()(const std::string& s) const { return HashText(s.c_str()); }
    size_t operator()(const Corvenal::string& s) const { return HashText(s.c_str()); }
};

inline uint32_t HashCase(const char* s) { return Corvenal::Util::Hash32(s); }
inline uint32_t HashNoCase(const char* s) { return Corvenal::Util::Hash32I(s); }

} // namespace System_STL

namespace Corvenal::STL {

struct LessFn : System_STL::Less<System_STL::CaseSensitiveCompare> {};
struct EqualFn : System_STL::Equal<System_STL::CaseSensitiveCompare> {};
struct HashFn : System_STL::Hash<System_STL::HashCase> {
    using System_STL::Hash<System_STL::HashCase>::operator();
    // A 64-bit integer key hashes to its low 32 bits.
    size_t operator()(unsigned long long key) const { return uint32_t(key); }
};

struct CaseInsensitiveLessFn : System_STL::Less<System_STL::CaseInsensitiveCompare> {};
using CaseInsensitive = CaseInsensitiveLessFn;
struct CaseInsensitiveEqualFn : System_STL::Equal<System_STL::CaseInsensitiveCompare> {};
struct CaseInsensitiveHashFn : System_STL::Hash<System_STL::HashNoCase> {};

// A hash set of the core's strings, created with 8 buckets.
class HashSet : public std::unordered_set<Corvenal::string, HashFn, EqualFn, Memory::AllocSTL<Corvenal::string>> {
    using Base = std::unordered_set<Corvenal::string, HashFn, EqualFn, Memory::AllocSTL<Corvenal::string>>;

public:
    HashSet() : Base(8) {}
};

template <bool CaseInsensitiveKey>
class KeyString_ {
public:
    // One heap block: a 32-bit reference count followed by the text and its
    // terminator. The count is atomic because keys may cross threads.
    class PersistentString {
    public:
        static PersistentString* Create(const char* text)
        {
            if (!text)
                text = "";
            // The block size is 32 bits wide: a text that does not fit is refused.
            const size_t length = std::strlen(text);
            if (length > UINT32_MAX - 8)
                throw std::bad_alloc();
            void* block = Memory::Allocate(unsigned(length + 8));
            if (!block)
                throw std::bad_alloc();
            PersistentString* p = new (block) PersistentString();
            std::memcpy(p->Buffer(), text, length + 1);
            return p;
        }

        void Acquire() { m_count.fetch_add(1, std::memory_order_relaxed); }

        void Release()
        {
            if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                this->~PersistentString();
                Memory::Free(this);
            }
        }

        const char* c_str() const { return reinterpret_cast<const char*>(this) + sizeof(PersistentString); }

    private:
        PersistentString() = default;
        ~PersistentString() = default;
        char* Buffer() { return reinterpret_cast<char*>(this) + sizeof(PersistentString); }

        std::atomic<uint32_t> m_count{1};
    };
    static_assert(sizeof(PersistentString) == 4);

    KeyString_() = default;
    // Points at the caller's text, which must outlive the key.
    KeyString_(const char* text) : m_text(text) {}
    // Takes over one reference of an existing copy (its count unchanged).
    explicit KeyString_(PersistentString* copy) : m_text(copy ? copy->c_str() : ""), m_persistent(copy) {}

    KeyString_(const KeyString_& other) : m_text(other.m_text), m_persistent(other.m_persistent)
    {
        if (m_persistent)
            m_persistent->Acquire();
    }
    KeyString_& operator=(const KeyString_& other)
    {
        Copy(other);
        return *this;
    }
    ~KeyString_()
    {
        if (m_persistent)
            m_persistent->Release();
    }

    static KeyString_ CreateNoCopy(const char* text) { return KeyString_(text); }
    static KeyString_ CreateNoCopy(const std::string& text) { return KeyString_(text.c_str()); }
    static KeyString_ CreatePersistent(const char* text) { return KeyString_(PersistentString::Create(text)); }
    static KeyString_ CreatePersistent(const std::string& text) { return CreatePersistent(text.c_str()); }

    // Shares the other key's copy or takes its plain pointer; releases the copy held before.
    void Copy(const KeyString_& other)
    {
        if (this == &other)
            return;
        if (other.m_persistent)
            other.m_persistent->Acquire();
        if (m_persistent)
            m_persistent->Release();
        m_text = other.m_text;
        m_persistent = other.m_persistent;
    }

    const char* c_str() const { return m_text; }
    size_t length() const { return m_text ? std::strlen(m_text) : 0; }

    bool operator<(const KeyString_& other) const { return Less()(m_text, other.m_text); }
    bool operator==(const KeyString_& other) const { return Equal()(m_text, other.m_text); }

    struct HashFn {
        size_t operator()(const KeyString_& key) const
        {
            return CaseInsensitiveKey ? Util::Hash32I(key.m_text) : Util::Hash32(key.m_text);
        }
    };

private:
    using Less = std::conditional_t<CaseInsensitiveKey, CaseInsensitiveLessFn, LessFn>;
    using Equal = std::conditional_t<CaseInsensitiveKey, CaseInsensitiveEqualFn, EqualFn>;

    const char* m_text = "";
    PersistentString* m_persistent = nullptr;
};

} // namespace Corvenal::STL
