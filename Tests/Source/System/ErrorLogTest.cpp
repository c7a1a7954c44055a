// gcc 12 reports std::regex internals as maybe uninitialized under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "Corvenal/ErrorLog.h"
#include "Corvenal/Kernel.h"

#include "Corvenal/Error.h"
#include "Corvenal/StackTrace.h"
#include "DebugTestUtil.h"
#include "Platform/Bundle.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Corvenal::Debug;

namespace {

// Two hexadecimal digits for each byte of a pointer, 16 on a 64-bit system.
constexpr size_t k_addressWidth = 2 * sizeof(void*);

// Formats an address as the dump does, in upper case with leading zeros: 0x1F becomes
// 000000000000001F.
std::string Hex(uintptr_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%0*lX", static_cast<int>(k_addressWidth), static_cast<unsigned long>(v));
    return buf;
}

TEST(ErrorLog, HexDumpMatchesXxd)
{
    DebugTest::SharedTempFolder dir("CVN_HEXDUMP_DIR");
    alignas(16) unsigned char data[64];
    for (unsigned i = 0; i < sizeof(data); ++i)
        data[i] = static_cast<unsigned char>(i * 37 + 11); // printable and not
    std::string file = dir / "data.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(data), sizeof(data));
    // The options ask for single-byte groups, 16 bytes a line and upper-case digits, to come as
    // near as possible to the dump's own form.
    std::vector<std::string> peer = DebugTest::SplitLines(DebugTest::RunTool({"xxd", "-g1", "-c16", "-u", file}));
    // 64 bytes make four lines. If the tool cannot be started its output is empty and the test
    // stops here.
    ASSERT_EQ(peer.size(), 4u);

    DebugTest::LineCollector out;
    sLogMemoryHexDump(out, data, sizeof(data), false);
    ASSERT_EQ(out.lines.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        const std::string& ours = out.lines[i];
        // With 16 address digits a line has 86 characters: 16, then 2 for the colon and space,
        // four groups of 13, and 16 text characters. A group is four bytes at three characters
        // each and one more space.
        ASSERT_EQ(ours.size(), k_addressWidth + 2 + 4 * 13 + 16) << ours;
        EXPECT_EQ(ours.substr(0, k_addressWidth + 2), Hex(reinterpret_cast<uintptr_t>(data) + 16 * i) + ": ");
        // xxd: "OFFSET: b0 b1 ... b15  chars"
        std::istringstream fields(peer[i].substr(peer[i].find(':') + 1));
        std::string bytes, byte;
        // Stops after 16 fields, so the text column is not taken for more bytes.
        for (int b = 0; b < 16 && fields >> byte; ++b)
            bytes += byte;
        std::string chars = peer[i].substr(peer[i].size() - 16);
        std::string ourBytes = ours.substr(k_addressWidth + 2, 4 * 13);
        // The two tools group bytes differently, so the spaces are removed before comparing.
        ourBytes.erase(std::remove(ourBytes.begin(), ourBytes.end(), ' '), ourBytes.end());
        EXPECT_EQ(ourBytes, bytes) << "line " << i;
        EXPECT_EQ(ours.substr(ours.size() - 16), chars) << "line " << i;
    }
}

TEST(ErrorLog, HexDumpHeaderMarksTheStartingByte)
{
    alignas(16) unsigned char data[48] = {};
    DebugTest::LineCollector out;
    // The 32 bytes from offset 6 end at offset 37 and so touch the 16-byte lines at 0, 16 and 32.
    sLogMemoryHexDump(out, data + 6, 32, true);
    ASSERT_EQ(out.lines.size(), 4u); // the mark line, then one line more than 32 / 16
    const std::string& mark = out.lines[0];
    ASSERT_EQ(mark.size(), k_addressWidth + 2 + 4 * 13 + 16);
    EXPECT_EQ(std::count(mark.begin(), mark.end(), '*'), 2);
    EXPECT_EQ(mark.find('*'), k_addressWidth + 2 + 1 * 13 + 2 * 3); // byte 6: group 1, place 2
    // The second star stands in the text column, which starts after the 52 characters of byte
    // groups, at the place of byte 6.
    EXPECT_EQ(mark.rfind('*'), k_addressWidth + 2 + 52 + 6);
    // With a mark line the dump starts at the address rounded down to 16, not at the byte asked
    // for.
    EXPECT_EQ(out.lines[1].substr(0, k_addressWidth), Hex(reinterpret_cast<uintptr_t>(data)));
}

TEST(ErrorLog, HexDumpStopsAtAGuardPage)
{
    long page = sysconf(_SC_PAGESIZE);
    char* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    // The second page loses all access, so a read that runs past the first page would fault.
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    DebugTest::LineCollector out;
    // Starts two lines before the guard page and asks for 64. The third line reports the
    // unreadable address, and the dump ends there instead of repeating the message.
    sLogMemoryHexDump(out, mem + page - 32, 1024, false);
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[2], Hex(reinterpret_cast<uintptr_t>(mem + page)) + ": <can't read from this address>");
    munmap(mem, 2 * page);
}

TEST(ErrorLog, MessageLineEndsBecomeCrLf)
{
    DebugTest::SharedTempFolder dir("CVN_CRLF_DIR");
    // The output starts with a line end of its own, and one is added at the end only if the text
    // lacks it. A CR LF already present is not doubled, and an empty text leaves the two outer
    // line ends.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"one\ntwo", "\r\none\r\ntwo\r\n"},
        {"one\r\ntwo\r\n", "\r\none\r\ntwo\r\n"},
        {"\n\nx\n", "\r\n\r\n\r\nx\r\n"},
        {"", "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The cases share one file name, so the comparison also relies on CreateLogFile starting
        // the file afresh.
        std::string path = dir / "m.txt";
        int fd = Kernel::CreateLogFile(path.c_str());
        ASSERT_GE(fd, 0);
        WriteMessageToLog(fd, c.in);
        Kernel::Close(fd);
        EXPECT_EQ(DebugTest::ReadWholeFile(path), c.out) << c.in;
    }
    // Long texts go out in several writes.
    std::string big(5000, 'a');
    // The line end falls in the middle of the text and turns into two bytes, so the result shows
    // that nothing is lost or repeated where the writes meet.
    big[2500] = '\n';
    int fd = Kernel::CreateLogFile((dir / "big.txt").c_str());
    WriteMessageToLog(fd, big.c_str());
    Kernel::Close(fd);
    EXPECT_EQ(DebugTest::ReadWholeFile(dir / "big.txt"),
              "\r\n" + big.substr(0, 2500) + "\r\n" + big.substr(2501) + "\r\n");
}

TEST(ErrorLog, WriterCutsLinesAt508Characters)
{
    DebugTest::SharedTempFolder dir("CVN_WRITER_DIR");
    std::string path = dir / "w.txt";
    {
        FileLogWriter writer(Kernel::CreateLogFile(path.c_str()));
        writer.WriteLine("%s=%d", "value", 7);
        writer.WriteLine("%s", std::string(600, 'z').c_str());
    }
    // Cutting applies to the text alone: 508 of the 600 characters remain, and CR LF still follows
    // them. The file is read after the writer has gone out of scope.
    EXPECT_EQ(DebugTest::ReadWholeFile(path), "value=7\r\n" + std::string(508, 'z') + "\r\n");
}

TEST(ErrorLog, ComputerHeaderLayout)
{
    ErrorInfo* info = AcquireErrorBuffer(k_errorAssertion);
    ASSERT_NE(info, nullptr);
    std::strcpy(info->m_messages->m_appName, "Setup.app");
    DebugTest::LineCollector out;
    LogComputerInfoHeader(0, out, "Gatherhall: Release (build 7)", *info);
    ReleaseErrorBuffer(info);
    ASSERT_EQ(out.lines.size(), 8u);
    EXPECT_EQ(out.lines[0], std::string(78, '='));
    EXPECT_EQ(out.lines[1], "Gatherhall: Release (build 7)");
    EXPECT_EQ(out.lines[2], "");
    EXPECT_EQ(out.lines[3], "App:      Setup.app");
    // No time was put into the error information, and the line says so instead of being left out.
    EXPECT_EQ(out.lines[4], "Time:     <unknown>");
    EXPECT_EQ(out.lines[5].substr(0, 10), "User:     ");
    EXPECT_EQ(out.lines[6].substr(0, 10), "Computer: ");
    // The label takes 10 of the 42 characters, which leaves at most 32 for the computer's name.
    EXPECT_LE(out.lines[6].size(), 42u);
    EXPECT_EQ(out.lines[7], std::string(78, '-'));

    out.lines.clear();
    LogComputerInfoHeader(0x04, out, "ignored", *info);
    // With the flag 0x04 three of the eight lines remain. The title passed in is not printed, and
    // neither are the time, user and computer.
    EXPECT_EQ(out.lines, (std::vector<std::string>{std::string(78, '='), "App:      Setup.app", std::string(78, '-')}));
}

// A small crash path: the faulting thread saves its context and waits, and
// another thread displays the error, as the crash handler's serving thread does.
sem_t s_faulted;
// Filled in by the signal handler before it posts the semaphore and read after the wait, so the
// semaphore keeps the two threads from using it at once.
SContext s_faultContext;

// Runs on the faulting thread, where the machine state can be taken from the signal's third
// argument.
void OnFault(int, siginfo_t*, void* machine)
{
    ConvertContext(s_faultContext, *static_cast<ucontext_t*>(machine), Platform::CurrentThreadId());
    s_faultContext.m_exception = 1;
    sem_post(&s_faulted);
    // Returning would run the faulting write again. Waiting here also keeps the thread and its
    // stack in place for the trace.
    for (;;)
        pause();
}

__attribute__((noinline)) void CrashHere(volatile int* p)
{
    *p = 1;
    // Keeps the write from being the function's last work, as in the parked thread's functions.
    __asm__ volatile("" ::: "memory");
}
// CrashHere may fault before it has a frame of its own, so the walk from its
// context goes on through the frame of its caller's caller.
__attribute__((noinline)) void CrashMiddle(volatile int* p)
{
    CrashHere(p);
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void FaultingThreadBody(volatile int* p)
{
    CrashMiddle(p);
    __asm__ volatile("" ::: "memory");
}

// Runs in the child process, which ends inside DisplayError. The configuration, header writer and
// logger have to be in place before the error is displayed, since the log is made from them.
void CrashAndLog(const std::string& folder)
{
    Platform::SetMainBundlePath(folder + "/Setup.app");
    std::strcpy(s_LoggingConfig.m_projectName, "Gatherhall");
    std::strcpy(s_LoggingConfig.m_buildType, "Release");
    s_LoggingConfig.m_projectId = 19150011;
    s_LoggingConfig.m_buildNumber = 1234;
    WriteAppLogHeader = WriteDefaultHeader;
    AddLogger(Internal::LogToFile);
    // Loads a library for the list of modules; the test looks for this path in a DBG-MODULE line.
    dlopen(CVN_AGL_PROBE, RTLD_NOW);

    sem_init(&s_faulted, 0, 0);
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO;
    // Systems differ in which of the two signals a protection fault raises, so both lead to the
    // same handler.
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    // The page is mapped without any access, so the write faults at an address that certainly
    // belongs to this process.
    void* guard = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    new DebugTest::ParkedThread; // runs until the process ends
    // The thread stays in the signal handler for good, so it is detached and not joined.
    std::thread(FaultingThreadBody, static_cast<volatile int*>(guard)).detach();
    // sem_wait can fail when a signal interrupts it, so it is repeated until the post has really
    // arrived.
    while (sem_wait(&s_faulted) != 0) {
    }
    ErrorInfo* info = AcquireErrorBuffer(k_errorFatalException);
    info->m_text = "short exception";
    info->m_detail = "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE";
    // The stored context makes the report describe the faulting thread, although another thread
    // writes it.
    info->m_context = &s_faultContext;
    DisplayError(*info);
}

// The expression has to match a whole line, which is why some patterns end in ".*".
bool Contains(const std::vector<std::string>& lines, const std::regex& re)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); });
}

TEST(ErrorLog, CrashWritesTheDatedErrorLog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DebugTest::SharedTempFolder dir("CVN_CRASH_DIR");
    // The message is matched as a regular expression on the child's standard error, so its
    // parentheses are escaped. The exit code 1 comes from DisplayError.
    EXPECT_EXIT(CrashAndLog(dir.Path()), ::testing::ExitedWithCode(1),
                "short exception : error 1: ERROR #1 \\(0x13370001\\) Fatal Exception");

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "Errors"))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    // The name is a date and a time, with dots in the time in place of colons.
    EXPECT_TRUE(std::regex_match(names[0], std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d Crash\\.txt")))
        << names[0];
    std::string text = DebugTest::ReadWholeFile(dir / ("Errors/" + names[0]));
    size_t lf = std::count(text.begin(), text.end(), '\n');
    std::vector<std::string> lines = DebugTest::SplitLines(text, "\r\n");
    // A bare LF would be counted but would not split a line: "a\r\nb\nc\r\n" has three LFs and two
    // lines. Text without a closing CR LF would give one line too many.
    EXPECT_EQ(lf, lines.size()) << "every line ends with CR LF";

    // The fixed positions below are read only once the log is known to be long enough.
    ASSERT_GT(lines.size(), 40u);
    EXPECT_EQ(lines[0], std::string(78, '='));
    // The title is put together from the project name, build type and build number set in
    // CrashAndLog.
    EXPECT_EQ(lines[1], "Gatherhall: Release (build 1234)");
    EXPECT_EQ(lines[3], "App:      Setup.app");
    EXPECT_EQ(lines[7], std::string(78, '-'));
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "This application has encountered a critical error:");
    EXPECT_EQ(lines[11], "ERROR #1 (0x13370001) Fatal Exception");
    EXPECT_EQ(lines.back(), std::string(78, '-'));
    // Each text has to be a complete line, indentation and tabs included.
    for (const char* needed : {"Exception:\tshort exception", "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE",
                               "Project: 19150011", "Build: 1234", "Project Name: Gatherhall", "    x86 Registers",
                               "    Stack Trace (Manual)", "    Loaded Modules", "    Memory Dump"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), needed), lines.end()) << needed;

    EXPECT_TRUE(Contains(lines, std::regex("      rax = [0-9a-f]{16}      rbx = [0-9a-f]{16}.*")));
    EXPECT_TRUE(Contains(lines, std::regex(".*   eflags = [0-9a-f]{8}       cs = [0-9a-f]{4}.*")));
    // The faulting and the parked thread, and any helper a sanitizer runs.
    EXPECT_TRUE(Contains(lines, std::regex("Showing ([2-9])/\\1 threads\\.\\.\\.")));
    EXPECT_TRUE(Contains(lines, std::regex("Thread 1/[2-9] \\(ID: [0-9a-f]{8} Stack: 0{16} \\+ 0\\)")));
    EXPECT_TRUE(Contains(lines, std::regex("0x[0-9a-f]{16} +.*::CrashHere\\(int volatile\\*\\)\\+\\d+")));
    // The function between these two is not checked, since its frame can be missing from the walk.
    EXPECT_TRUE(Contains(lines, std::regex("0x[0-9a-f]{16} +.*::FaultingThreadBody\\(int volatile\\*\\)\\+\\d+")));
    // Either function will do, because the thread can be stopped in a call that hides one of them.
    EXPECT_TRUE(Contains(lines, std::regex("0x[0-9a-f]{16} +DebugTest::Parked(Inner|Outer)\\(\\)\\+\\d+")));
    EXPECT_TRUE(Contains(lines, std::regex("DBG-MODULE<0x[0-9a-f]{16} [0-9a-f]{8} \"" CVN_AGL_PROBE
                                           "\" \"\" 0 \\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{16}\\} 0 0>")));

    // The code dump starts at the faulting instruction.
    auto code = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Code: 16", 0) == 0; });
    // Checked before the iterator is used, as the lines after it are read too.
    ASSERT_NE(code, lines.end());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*code, m, std::regex("Code: 16 bytes starting at \\(EIP = ([0-9A-F]{16})\\)")));
    EXPECT_EQ(code[1], "");
    // This dump has no mark line and starts at the exact instruction address, not one rounded down
    // to 16.
    EXPECT_EQ(code[2].substr(0, 18), m[1].str() + ": ");
    EXPECT_TRUE(Contains(lines, std::regex("Stack: 1024 bytes starting at \\(ESP = [0-9A-F]{16}\\)")));
}

} // namespace
