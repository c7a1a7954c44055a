/*
 * Tests the lookup that turns a code address into a function name and an offset, using this test
 * program as its own subject. The results are compared with addr2line and nm, which work on the
 * file's own addresses, so the load bias converts between the two. Further tests cover addresses
 * without a symbol, a demangler process that dies or cannot be started, and the pseudo-terminal
 * that connects to a child program.
 */
#include "Corvenal/Symbolizer.h"

#include "DebugTestUtil.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <link.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace CvnSymbolProbe {
// Stands outside the unnamed namespace so that its mangled name is fixed and can be searched for
// in the nm output. It must not be inlined and must be longer than five bytes, because a test
// looks up the address five bytes in.
__attribute__((noinline)) int KnownFunction(int x)
{
    __asm__ volatile("" ::: "memory");
    return x * 7 + 3;
}
} // namespace CvnSymbolProbe

namespace {

using System_StackCrawl::GetSymbol;

std::string SelfPath()
{
    char buf[1024];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink writes no terminator, so its count sets the length; a failure gives an empty
    // string.
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The difference between addresses in memory and those in the file; it is 0 for a program that is
// not position independent.
uintptr_t MainLoadBias()
{
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
            *static_cast<uintptr_t*>(arg) = info->dlpi_addr; // the main program comes first
            // A nonzero result ends the walk, so later libraries cannot overwrite the value.
            return 1;
        },
        &bias);
    return bias;
}

std::string Lookup(uintptr_t address, unsigned* offset = nullptr)
{
    char name[1024];
    // The line starts at 7 and the file at "x" so that the checks below prove GetSymbol itself
    // sets them to 0 and empty.
    unsigned off = 0, line = 7;
    char file[80] = "x";
    GetSymbol(address, name, sizeof(name), &off, file, sizeof(file), &line);
    EXPECT_STREQ(file, "");
    EXPECT_EQ(line, 0u);
    if (offset)
        *offset = off;
    return name;
}

char ProcessState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the command name, which stands in parentheses and may contain ")" itself,
    // hence the search from the end. If the process is gone the file cannot be read and the result
    // is 0.
    size_t p = text.rfind(')');
    return p != std::string::npos && p + 2 < text.size() ? text[p + 2] : 0;
}

TEST(Symbolizer, KnownFunctionAgreesWithBinutils)
{
    uintptr_t fn = reinterpret_cast<uintptr_t>(&CvnSymbolProbe::KnownFunction);
    unsigned offset = 0;
    std::string name = Lookup(fn + 5, &offset);
    EXPECT_EQ(name, "CvnSymbolProbe::KnownFunction(int)");
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(Lookup(fn, &offset), name);
    EXPECT_EQ(offset, 0u);

    char addr[32];
    // addr2line expects the address as it is in the file, so the load bias is taken off.
    std::snprintf(addr, sizeof(addr), "0x%lx", static_cast<unsigned long>(fn + 5 - MainLoadBias()));
    std::string a2l = DebugTest::RunTool({"addr2line", "-f", "-C", "-e", SelfPath(), addr});
    EXPECT_EQ(DebugTest::SplitLines(a2l).at(0), name);

    // nm gives the same start and, demangled, the same name.
    std::string nm = DebugTest::RunTool({"nm", SelfPath()});
    std::istringstream lines(nm);
    std::string mangled;
    for (std::string l; std::getline(lines, l);) {
        unsigned long value;
        char type;
        char sym[512];
        // Undefined symbols have no address in the nm output, so fewer than three fields are read
        // and the line is skipped.
        if (std::sscanf(l.c_str(), "%lx %c %511s", &value, &type, sym) == 3 &&
            std::strcmp(sym, "_ZN14CvnSymbolProbe13KnownFunctionEi") == 0) {
            EXPECT_EQ(value + MainLoadBias(), fn);
            mangled = sym;
        }
    }
    ASSERT_FALSE(mangled.empty());
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(name, demangled);
    std::free(demangled);
}

TEST(Symbolizer, SegmentEndAndUnknownAddresses)
{
    // The last byte of the main program's executable segment is its end marker.
    struct Segment {
        uintptr_t start, size;
    } seg{0, 0};
    uintptr_t fn = reinterpret_cast<uintptr_t>(&CvnSymbolProbe::KnownFunction);
    // Carries the address to look for into the callback, which overwrites it with the start of the
    // segment that holds it. If none does, size stays 0 and the ASSERT below stops the test.
    seg.start = fn;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
            Segment* s = static_cast<Segment*>(arg);
            for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                // Comparing the distance from the start avoids forming an end address that could
                // overflow.
                if (ph.p_type == PT_LOAD && s->start >= start && s->start - start < ph.p_memsz) {
                    *s = Segment{start, ph.p_memsz};
                    return 1;
                }
            }
            return 0;
        },
        &seg);
    ASSERT_GT(seg.size, 0u);
    // This lookup has the program's symbols loaded before the count is taken; otherwise the next
    // one could raise it.
    EXPECT_FALSE(Lookup(fn).empty());
    size_t cached = System_StackCrawl::CachedSymbolCount();
    EXPECT_EQ(Lookup(seg.start + seg.size - 1), "");
    EXPECT_EQ(Lookup(seg.start + seg.size - 1), "");
    EXPECT_EQ(System_StackCrawl::CachedSymbolCount(), cached) << "the segment is not read again";

    int onStack = 0;
    EXPECT_EQ(Lookup(reinterpret_cast<uintptr_t>(&onStack)), ""); // no image holds it
    EXPECT_EQ(Lookup(0), "");
}

TEST(Symbolizer, DemanglerRestartsAfterItDies)
{
    uintptr_t fn = reinterpret_cast<uintptr_t>(&CvnSymbolProbe::KnownFunction);
    const std::string demangled = "CvnSymbolProbe::KnownFunction(int)";
    // The lookup also gets the demangler running, so that there is a process to kill.
    ASSERT_EQ(Lookup(fn), demangled);
    pid_t first = System_StackCrawl::DemanglerProcess();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // kill returns before the process has ended. State Z means it is dead but not yet reaped, so
    // the next lookup is sure to meet a dead demangler.
    while (ProcessState(first) != 'Z')
        usleep(1000);

    // The lookup that meets the dead process falls back to the mangled name and clears the process
    // id; the one after it starts a new demangler.
    std::string once = Lookup(fn);
    EXPECT_EQ(once.rfind("_Z", 0), 0u) << once; // the mangled name
    EXPECT_EQ(System_StackCrawl::DemanglerProcess(), 0);
    EXPECT_EQ(ProcessState(first), 0) << "the dead demangler was reaped";
    EXPECT_EQ(Lookup(fn), demangled);
    EXPECT_NE(System_StackCrawl::DemanglerProcess(), first);
}

TEST(Symbolizer, MissingDemanglerLeavesNamesMangled)
{
    uintptr_t fn = reinterpret_cast<uintptr_t>(&CvnSymbolProbe::KnownFunction);
    System_StackCrawl::SetDemanglerPath("/nonexistent/c++filt");
    std::string name = Lookup(fn);
    // The path is global, so the default is restored before any check; the last line shows that
    // names are demangled again.
    System_StackCrawl::SetDemanglerPath(nullptr);
    EXPECT_EQ(name.rfind("_ZN14CvnSymbolProbe13KnownFunctionEi", 0), 0u) << name;
    EXPECT_EQ(Lookup(fn), "CvnSymbolProbe::KnownFunction(int)");
}

TEST(Symbolizer, PseudoTerminalCarriesLinesUnchanged)
{
    int fd = System_StackCrawl::CreatePseudoTTY("/bin/cat");
    ASSERT_GE(fd, 0);
    char line[64];
    // cat returns each line as it gets it, so an echo or a changed line ending from the terminal
    // would show in the text read back.
    ASSERT_TRUE(System_StackCrawl::WriteLine(fd, "hello world\n"));
    ASSERT_TRUE(System_StackCrawl::ReadLine(fd, line, sizeof(line)));
    EXPECT_STREQ(line, "hello world\n"); // no echo, no CR added
    close(fd);
    // A program that cannot be started must be reported at once as -1, not as a descriptor with
    // nothing behind it.
    EXPECT_EQ(System_StackCrawl::CreatePseudoTTY("/nonexistent/tool"), -1);
}

} // namespace
