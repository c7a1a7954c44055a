// Helpers of the crash-report tests: running a peer tool and reading its output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include "Corvenal/DebugText.h"
#include "Platform/ThreadControl.h"

#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace DebugTest {

// A thread parked in known functions, spinning so that it is always inside them.
inline std::atomic<bool> s_parkedStop;
// Counts the passes of the loop, so a reader can tell whether the parked thread is still running.
inline std::atomic<unsigned long> s_parkedSpins;

__attribute__((noinline)) inline void ParkedInner()
{
    while (!s_parkedStop.load()) {
        s_parkedSpins.fetch_add(1);
        sched_yield();
    }
    // The empty assembly statement produces no instructions but may not be moved or dropped by the
    // compiler.
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) inline void ParkedOuter()
{
    ParkedInner();
    // Work after the call keeps it from becoming a tail call, which would remove this function's
    // frame from the stack trace.
    __asm__ volatile("" ::: "memory");
}

// The stop flag is shared by all objects of this type: ending one ends every parked thread, and
// creating one clears the flag.
struct ParkedThread {
    std::atomic<pid_t> tid{0};
    std::thread thread;
    ParkedThread()
    {
        s_parkedStop = false;
        thread = std::thread([this] {
            tid = Platform::CurrentThreadId();
            ParkedOuter();
        });
        // The constructor returns only after the thread has stored its id, so callers see a
        // nonzero tid.
        while (!tid.load())
            sched_yield();
    }
    ~ParkedThread()
    {
        // The flag has to be set before join, which would otherwise wait forever.
        s_parkedStop = true;
        thread.join();
    }
};
// Keeps the lines written to it.
struct LineCollector : Corvenal::Debug::ILogWriter {
    std::vector<std::string> lines;
    void WriteLine(const char* format, ...) override
    {
        // Lines longer than 1023 characters are cut; no line end is added.
        char buf[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof(buf), format, args);
        va_end(args);
        lines.push_back(buf);
    }
};

// A temporary folder that a death test's child process shares with its
// parent: the child, started afresh, finds the path in the environment.
class SharedTempFolder {
public:
    // Just the pointer is kept, so the name has to outlive the object, as a string literal does.
    explicit SharedTempFolder(const char* variable) : m_variable(variable)
    {
        if (const char* path = getenv(variable)) {
            m_path = path;
            return;
        }
        // mkdtemp replaces the six X characters in place, so the string becomes the real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-debug-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        m_path = tmpl;
        m_owner = true;
        setenv(variable, m_path.c_str(), 1);
    }
    ~SharedTempFolder()
    {
        // A child that found the path in the environment leaves the folder alone, since the parent
        // still has to read the files in it.
        if (!m_owner)
            return;
        unsetenv(m_variable);
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    SharedTempFolder(const SharedTempFolder&) = delete;
    SharedTempFolder& operator=(const SharedTempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    const char* m_variable;
    std::string m_path;
    bool m_owner = false;
};

// A file that cannot be opened gives an empty string. Binary mode keeps CR LF pairs as they are.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs argv[0] (searched in PATH) with the arguments and returns its standard output.
inline std::string RunTool(const std::vector<std::string>& argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if the program could not be started; the caller then gets empty output.
        // _exit skips the exit handlers inherited from the parent.
        _exit(127);
    }
    // While the parent held this end open, its read would never see the end of the output.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // The pipe is emptied before waiting, because a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return out;
}

// Empty lines in the middle are kept, but a closing separator adds none: "a\n\nb\n" gives "a", ""
// and "b".
inline std::vector<std::string> SplitLines(const std::string& text, const std::string& end = "\n")
{
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t next; (next = text.find(end, pos)) != std::string::npos; pos = next + end.size())
        lines.push_back(text.substr(pos, next - pos));
    if (pos < text.size())
        lines.push_back(text.substr(pos));
    return lines;
}

} // namespace DebugTest
