/*
 * Checks the allocator, memory queries and shared memory mappings that several processes use by
 * name. Mapping tests fork children, which attach to the same object and report through their exit
 * codes, while the parent looks in /dev/shm to see whether the object exists. CreateMemoryMapping
 * is expected to return 1 for the first user, 2 for a later one and 0 on refusal; the last delete
 * removes the object.
 */
#include "Corvenal/Memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Corvenal;

TEST(Memory, ZerofillAndFree)
{
    auto* p = static_cast<unsigned char*>(Memory::Allocate(16, Memory::k_zerofill));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], 0);
    // The block may move, so the old pointer is replaced and must not be used again.
    p = static_cast<unsigned char*>(Memory::Reallocate(p, 32));
    ASSERT_NE(p, nullptr);
    Memory::Free(p);
    Memory::Free(nullptr);
    cvnfree(nullptr);
    EXPECT_EQ(cvnvalloc(64), nullptr);
}

TEST(Memory, CoreStringUsesCoreAllocator)
{
    Corvenal::string s(100, 'x');
    s += "tail";
    EXPECT_EQ(s.size(), 104u);
    char* d = cvnstrdup(s.c_str(), __FILE__, __LINE__);
    EXPECT_STREQ(d, s.c_str());
    // The copy comes from the core allocator and has to go back to it, not to the C library's
    // free.
    cvnfree(d);
}

TEST(Memory, FlatEntryPointsAndQueries)
{
    // count * size beyond the 32-bit size of a block is refused, not wrapped.
    EXPECT_EQ(cvncalloc(0x10000, 0x10001, __FILE__, __LINE__), nullptr);
    // Here the product wraps even in 64 bits, so a check made only after multiplying would see a
    // wrong size.
    EXPECT_EQ(cvncalloc(~std::size_t{0}, 16, __FILE__, __LINE__), nullptr);
    auto* z = static_cast<unsigned char*>(cvncalloc(10, 10, __FILE__, __LINE__));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(z[i], 0);
    cvnfree(z);
    EXPECT_EQ(Memory::GetBlockSize(nullptr), 0u);

    // The machine's memory agrees with the kernel's own count.
    FILE* f = std::fopen("/proc/meminfo", "r");
    ASSERT_NE(f, nullptr);
    unsigned long long kb = 0;
    ASSERT_EQ(std::fscanf(f, "MemTotal: %llu kB", &kb), 1);
    std::fclose(f);
    // MemTotal is in units of 1024 bytes; a difference of up to 1 MiB is accepted.
    EXPECT_NEAR(static_cast<double>(Memory::GetPhysicalMemory()), static_cast<double>(kb) * 1024.0, 1 << 20);

    ASSERT_TRUE(Memory::InitMemoryResources());
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit must reach 10240, or the hard limit if that is lower: with a hard limit of
    // 4096, 4096 is enough.
    EXPECT_GE(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 10240));

    testing::internal::CaptureStderr();
    System_Memory::MemDiag("leak of %d bytes at %s\n", 12, "here");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "leak of 12 bytes at here\n");
    { System_Autorelease::ScopedPool pool; }
}

namespace {

using Memory::MemoryMappingHandle;

// Runs fn in a child process; returns the child's id. The child's exit status is fn's result.
template <class Fn>
pid_t Child(Fn fn)
{
    // The child works on a copy of the parent's variables, and a failed EXPECT there would not
    // reach the parent, hence the exit codes. It leaves through _exit so that the parent's exit
    // handlers and buffered output are not run a second time.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

int ExitCode(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // -1 means the wait failed and -2 that a signal ended the child; neither can be confused with
    // an exit status, which is 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string Canonical(const char* name, unsigned long size)
{
    // Room for 32 hexadecimal digits and the terminator.
    char c[33];
    EXPECT_TRUE(Memory::GetCanonicalName(name, size, c));
    return c;
}

bool ObjectExists(const std::string& canonical) { return access(("/dev/shm/" + canonical).c_str(), F_OK) == 0; }

// The process id keeps test runs that overlap from sharing an object. Capitals and the backslash
// make the name pass through the canonical conversion.
std::string TestName(const char* what) { return "Corvenal\\Tests/" + std::string(what) + std::to_string(getpid()); }

} // namespace

TEST(SharedMemory, CanonicalNameIsMd5OfLowerCasePathAndSize)
{
    // The expected digest is of the lower-case path with forward slashes, directly followed by the
    // size in decimal. md5sum prints small letters, so they are raised before comparing.
    FILE* p = popen("printf '%s' 'some/dir/name/x4096' | md5sum", "r");
    ASSERT_NE(p, nullptr);
    char hex[64] = {};
    ASSERT_EQ(std::fscanf(p, "%32s", hex), 1);
    pclose(p);
    for (char* c = hex; *c; ++c)
        *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    EXPECT_EQ(Canonical("Some\\Dir/NAME\\x", 4096), hex);
    EXPECT_NE(Canonical("a", 1), Canonical("a", 2));
    char small[33];
    EXPECT_FALSE(Memory::GetCanonicalName(nullptr, 1, small));
}

TEST(SharedMemory, TwoProcessesShareOneObject)
{
    std::string name = TestName("shared");
    MemoryMappingHandle* h = nullptr;
    ASSERT_EQ(Memory::CreateMemoryMapping(name.c_str(), 10000, h), 1);
    auto* data = static_cast<char*>(Memory::GetMemoryMappedAddress(h));
    ASSERT_NE(data, nullptr);
    std::strcpy(data, "from parent");
    // The last of the 10000 bytes, to show that the whole size is mapped and shared.
    data[9999] = 'z';

    // The child inherits h through fork but opens its own mapping by name. Codes 10 and 11 tell a
    // failed attach from wrong contents.
    pid_t pid = Child([&] {
        MemoryMappingHandle* c = nullptr;
        if (Memory::CreateMemoryMapping(name.c_str(), 10000, c) != 2)
            return 10;
        auto* d = static_cast<char*>(Memory::GetMemoryMappedAddress(c));
        if (std::strcmp(d, "from parent") != 0 || d[9999] != 'z')
            return 11;
        std::strcpy(d, "from child");
        Memory::DeleteMemoryMapping(c);
        return 0;
    });
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_STREQ(data, "from child");

    // Another size is another object; a second mapping in this process finds it in use.
    MemoryMappingHandle* other = nullptr;
    EXPECT_EQ(Memory::CreateMemoryMapping(name.c_str(), 20000, other), 1);
    Memory::DeleteMemoryMapping(other);
    MemoryMappingHandle* again = nullptr;
    EXPECT_EQ(Memory::CreateMemoryMapping(name.c_str(), 10000, again), 2);
    // Gives back only the use taken by again; h still holds the object, as the check below
    // confirms.
    Memory::DeleteMemoryMapping(again);

    std::string canonical = Canonical(name.c_str(), 10000);
    EXPECT_TRUE(ObjectExists(canonical));
    Memory::DeleteMemoryMapping(h);
    EXPECT_FALSE(ObjectExists(canonical));
    EXPECT_FALSE(ObjectExists(Canonical(name.c_str(), 20000)));

    MemoryMappingHandle* h0 = nullptr;
    EXPECT_EQ(Memory::CreateMemoryMapping(name.c_str(), 0, h0), 0);
    EXPECT_EQ(h0, nullptr);
    EXPECT_EQ(Memory::CreateMemoryMapping(nullptr, 10, h0), 0);
    EXPECT_FALSE(ObjectExists(Canonical(name.c_str(), 0)));
}

TEST(SharedMemory, LastDeleteOverAllProcessesRemovesTheObject)
{
    // The first user deletes first; the second's delete still removes the object.
    std::string name = TestName("order");
    std::string canonical = Canonical(name.c_str(), 64);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    MemoryMappingHandle* h = nullptr;
    ASSERT_EQ(Memory::CreateMemoryMapping(name.c_str(), 64, h), 1);
    pid_t pid = Child([&] {
        MemoryMappingHandle* c = nullptr;
        int r = Memory::CreateMemoryMapping(name.c_str(), 64, c);
        char b = 1;
        // Tells the parent that the mapping is attached, then blocks until the parent has deleted
        // its own. Without the two pipes the order of the deletes would be left to chance.
        if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1)
            return 20;
        Memory::DeleteMemoryMapping(c);
        return r == 2 ? 0 : 21;
    });
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    Memory::DeleteMemoryMapping(h);
    EXPECT_TRUE(ObjectExists(canonical));
    ASSERT_EQ(write(go[1], &b, 1), 1);
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_FALSE(ObjectExists(canonical));
    // A result of 1 shows that the name is free again and a new object was made.
    ASSERT_EQ(Memory::CreateMemoryMapping(name.c_str(), 64, h), 1);
    Memory::DeleteMemoryMapping(h);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

TEST(SharedMemory, HolderKilledWhileHoldingTheLock)
{
    std::string name = TestName("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = Child([&] {
        MemoryMappingHandle* c = nullptr;
        if (Memory::CreateMemoryMapping(name.c_str(), 4096, c) != 1)
            return 30;
        // Made with new and never deleted, so the lock is still held when SIGKILL ends the process
        // without cleanup.
        new Memory::SpinLock(static_cast<int>(getpid()), *c); // never released
        char b = 1;
        if (write(ready[1], &b, 1) != 1)
            return 31;
        pause();
        return 32;
    });
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    kill(pid, SIGKILL);
    // Reaps the child. Until then its process id still exists and a signal test would find it
    // alive.
    waitpid(pid, nullptr, 0);
    // The dead holder's lock is taken over, and its use no longer counts.
    MemoryMappingHandle* h = nullptr;
    EXPECT_EQ(Memory::CreateMemoryMapping(name.c_str(), 4096, h), 1);
    Memory::DeleteMemoryMapping(h);
    EXPECT_FALSE(ObjectExists(Canonical(name.c_str(), 4096)));
    close(ready[0]);
    close(ready[1]);
}

TEST(SharedMemory, OwnersOfOtherUsersAreAlive)
{
    pid_t gone = Child([] { return 0; });
    // Called to reap the child, so that its id no longer belongs to a process.
    ExitCode(gone);
    EXPECT_TRUE(System_Memory::ProcessIsGone(gone));
    EXPECT_FALSE(System_Memory::ProcessIsGone(getpid()));
    EXPECT_FALSE(System_Memory::ProcessIsGone(1));
    // An unprivileged process gets "permission denied" for a root process, which is alive.
    if (getuid() == 0) {
        pid_t pid = Child([] {
            // The group must change first: once the user id is no longer root, setgid would be
            // refused.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 40;
            // Confirms that the case really arises, that is, signalling process 1 fails with
            // EPERM, before testing how it is judged.
            if (kill(1, 0) == 0 || errno != EPERM)
                return 41;
            return System_Memory::ProcessIsGone(1) ? 42 : 0;
        });
        EXPECT_EQ(ExitCode(pid), 0);
    }
}

TEST(SharedMemory, FullProcessTableRefusesANewProcess)
{
    std::string name = TestName("full");
    MemoryMappingHandle* h = nullptr;
    ASSERT_EQ(Memory::CreateMemoryMapping(name.c_str(), 128, h), 1);
    auto* header = static_cast<Memory::SharedMemoryHeader*>(h->header);
    // The reference writes straight into the shared header. With process 1 in the free slots, the
    // child finds neither an empty one nor one whose owner has died.
    for (int& pid : header->processes)
        if (pid == 0)
            pid = 1; // a live process
    pid_t child = Child([&] {
        MemoryMappingHandle* c = nullptr;
        return Memory::CreateMemoryMapping(name.c_str(), 128, c) == 0 && !c ? 0 : 50;
    });
    EXPECT_EQ(ExitCode(child), 0);
    // The refused attempt must not leave the count raised, or the delete below would not be the
    // last one and the object would remain.
    EXPECT_EQ(header->useCount, 1);
    Memory::DeleteMemoryMapping(h);
    EXPECT_FALSE(ObjectExists(Canonical(name.c_str(), 128)));
}
