/*
 * Pins down how the functors, hash set and string keys of the STL header treat null, letter case
 * and ownership of text. The functor tests come first because hashed and ordered containers rely
 * on the same rules: equal keys must hash alike, and ordering must be strict. The key tests then
 * follow one text block through copies, assignment, deletion and several threads. The borrowed
 * form, by contrast, keeps pointing at the caller's own characters. A text of 4 GiB, built from a
 * small block of memory, checks the limit on a block's size.
 */
#include "Corvenal/STL.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace Corvenal;
using namespace Corvenal::STL;

TEST(STLFunctors, OrderAndEquality)
{
    LessFn less;
    const char* null = nullptr;
    const char* text = "abc";
    // Null sorts before the empty string, and equal values give false both ways round, as a strict
    // ordering for std::map requires.
    EXPECT_TRUE(less(null, ""));
    EXPECT_FALSE(less("", null));
    EXPECT_FALSE(less(null, null));
    EXPECT_FALSE(less(text, text));
    EXPECT_TRUE(less("abc", "abd"));
    // Byte order puts capitals first: 'B' is 0x42 and 'a' is 0x61. The case-insensitive functor
    // below gives "a" before "B" instead.
    EXPECT_TRUE(less(std::string("B"), std::string("a")));
    EXPECT_TRUE(less(Corvenal::string("a"), Corvenal::string("b")));
    char mutableText[] = "zz";
    EXPECT_FALSE(less(mutableText, "a"));

    EqualFn equal;
    // The two arguments lie at different addresses, so only a comparison of the characters can
    // return true.
    EXPECT_TRUE(equal("abc", std::string("abc").c_str()));
    EXPECT_FALSE(equal("abc", "ABC"));
    EXPECT_FALSE(equal(null, ""));
    // Null equals nothing, not even null, although the ordering puts neither null before the
    // other. Equality therefore can't be replaced by two calls to less.
    EXPECT_FALSE(equal(null, null));

    CaseInsensitive ciLess;
    CaseInsensitiveEqualFn ciEqual;
    EXPECT_FALSE(ciLess("ABC", "abc"));
    EXPECT_FALSE(ciLess("abc", "ABC"));
    EXPECT_TRUE(ciLess("a", "B"));
    EXPECT_TRUE(ciLess(null, ""));
    EXPECT_TRUE(ciEqual(std::string("ABC"), std::string("abc")));
    EXPECT_FALSE(ciEqual(null, "abc"));
}

TEST(STLFunctors, Hashes)
{
    HashFn hash;
    CaseInsensitiveHashFn ciHash;
    EXPECT_EQ(hash("foobar"), 0xbf9cf968u); // FNV-1a
    EXPECT_EQ(hash(std::string("foobar")), hash("foobar"));
    EXPECT_EQ(hash(Corvenal::string("foobar")), hash("foobar"));
    // An integer hashes to its low 32 bits: 0x1234567890ABCDEF gives 0x90ABCDEF.
    EXPECT_EQ(hash(0x1234567890ABCDEFull), 0x90ABCDEFu);
    EXPECT_EQ(ciHash("ABC"), ciHash("abc"));
    // Folding goes to upper case, so the case-insensitive hash of "abc" is the plain hash of
    // "ABC", not that of "abc".
    EXPECT_EQ(ciHash("abc"), hash("ABC"));
    EXPECT_NE(hash("ABC"), hash("abc"));

    // A lookup compares keys only within the bucket the hash selects, so both functors must fold
    // case in the same way or the entry would be missed.
    std::unordered_map<std::string, int, CaseInsensitiveHashFn, CaseInsensitiveEqualFn> map;
    map["Data\\File.txt"] = 1;
    EXPECT_EQ(map.count("DATA\\file.TXT"), 1u);
}

TEST(STLHashSet, HoldsStrings)
{
    HashSet set;
    EXPECT_GE(set.bucket_count(), 8u);
    set.insert("one");
    set.insert("two");
    set.insert("one");
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count("two"), 1u);
    EXPECT_EQ(set.count("TWO"), 0u);
}

using Key = KeyString_<false>;
using KeyI = KeyString_<true>;

TEST(KeyString, PointsAtOrSharesItsText)
{
    Key empty;
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(Key(static_cast<const char*>(nullptr)).length(), 0u);

    std::string caller = "borrowed";
    Key borrowed = Key::CreateNoCopy(caller);
    // Equal pointers show that nothing was copied, so the caller's string must outlive the key and
    // keep its buffer.
    EXPECT_EQ(borrowed.c_str(), caller.c_str());

    std::string source = "persistent";
    // Held on the heap so that the first owner can be destroyed before the keys that share its
    // block.
    Key* first = new Key(Key::CreatePersistent(source));
    EXPECT_NE(first->c_str(), source.c_str());
    source.assign("overwritten");
    Key copy(*first);
    Key assigned;
    assigned = *first;
    EXPECT_EQ(copy.c_str(), first->c_str());
    delete first;
    // ASan flags any use of the block after its last key goes.
    EXPECT_STREQ(copy.c_str(), "persistent");
    EXPECT_STREQ(assigned.c_str(), "persistent");
    EXPECT_EQ(assigned.length(), 10u);

    Key& self = assigned; // through a reference, so compilers do not flag the self-assignment
    // A self-assignment must leave the number of shares as it was. One release too many would free
    // the block while copy still points at it.
    assigned = self;
    EXPECT_STREQ(assigned.c_str(), "persistent");
    assigned.Copy(borrowed); // releases its share; the copy keeps the text
    EXPECT_EQ(assigned.c_str(), caller.c_str());
    EXPECT_STREQ(copy.c_str(), "persistent");

    Key adopted(Key::PersistentString::Create("adopted"));
    EXPECT_STREQ(adopted.c_str(), "adopted");
}

namespace {

// A text of 2^32 'a's without 4 GiB of memory: one 1 MiB block mapped over and
// over, then a page of zeros as its terminator. Null when the system refuses.
class HugeText {
public:
    // Has to divide k_length evenly and be a multiple of the page size, since MAP_FIXED takes only
    // page-aligned addresses. Here 4096 pieces make up the text.
    static constexpr size_t k_piece = size_t(1) << 20;
    // One more than the largest 32-bit value; cut to 32 bits it becomes 0.
    static constexpr size_t k_length = size_t(1) << 32;

    HugeText()
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        m_size = k_length + page;
        // Reserves the whole range without access or backing memory. The MAP_FIXED calls below
        // then replace only pages that belong to this object.
        void* base = mmap(nullptr, m_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED)
            return;
        m_base = static_cast<char*>(base);
        int fd = memfd_create("huge-text", 0);
        bool ok = fd >= 0 && ftruncate(fd, off_t(k_piece)) == 0;
        if (ok) {
            // Just this first view is writable. The others map the same shared file, so filling
            // this one fills them all.
            void* first = mmap(m_base, k_piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
            ok = first != MAP_FAILED;
            if (ok)
                memset(first, 'a', k_piece);
        }
        for (size_t at = k_piece; ok && at < k_length; at += k_piece)
            ok = mmap(m_base + at, k_piece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        // Anonymous memory reads as zero, so a scan for the end stops exactly at k_length.
        ok = ok && mmap(m_base + k_length, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                       MAP_FAILED;
        // The mappings keep the memory file alive after its descriptor is closed.
        if (fd >= 0)
            close(fd);
        m_ready = ok;
    }
    ~HugeText()
    {
        // One call removes the reservation and whatever was mapped over it, including after a
        // setup that failed halfway.
        if (m_base)
            munmap(m_base, m_size);
    }
    const char* Get() const { return m_ready ? m_base : nullptr; }

private:
    char* m_base = nullptr;
    size_t m_size = 0;
    bool m_ready = false;
};

} // namespace

TEST(KeyString, TextTooLongForItsBlockIsRefused)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer would shadow every byte of the 4 GiB text";
#else
    // The block's size is 32 bits wide; a longer text must not be copied into
    // a block whose size wrapped.
    HugeText huge;
    if (!huge.Get())
        GTEST_SKIP() << "cannot map a 4 GiB text";
    EXPECT_THROW(Key::CreatePersistent(huge.Get()), std::bad_alloc);
#endif
}

TEST(KeyString, CompareAndHashByCase)
{
    EXPECT_TRUE(KeyI("ABC") == KeyI("abc"));
    EXPECT_EQ(KeyI::HashFn()(KeyI("ABC")), KeyI::HashFn()(KeyI("abc")));
    EXPECT_FALSE(Key("ABC") == Key("abc"));
    EXPECT_TRUE(Key("ABC") < Key("abc"));
    EXPECT_TRUE(Key(static_cast<const char*>(nullptr)) < Key(""));
    EXPECT_EQ(Key::HashFn()(Key("foobar")), 0xbf9cf968u);

    std::map<KeyI, int> map;
    map[KeyI::CreatePersistent("Alpha")] = 1;
    // Equals the key already present when case is ignored, so the value 1 becomes 2 and no second
    // entry appears.
    map[KeyI("ALPHA")] = 2;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second, 2);
}

TEST(KeyString, SharedAcrossThreads)
{
    Key shared = Key::CreatePersistent("shared across threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 2000; ++i) {
                // Each pass takes two shares and drops them at the closing brace, so the four
                // threads change the count 16000 times upwards and as often downwards. A lost
                // update would free the block early or never.
                Key copy(shared);
                Key other;
                other = copy;
                ASSERT_EQ(other.length(), 21u);
            }
        });
    // The threads hold shared by reference, so they must end before it does.
    for (auto& t : threads)
        t.join();
    EXPECT_STREQ(shared.c_str(), "shared across threads");
}
