// Helpers of the crash-report tests: running a peer tool and reading its output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace DebugTest {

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
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return out;
}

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
