// Runs the stand-in patch service for one test on a free loopback port, with
// its request log in a temporary folder. Needs CVN_STANDIN_PATCH_SERVICE.
#pragma once

#include "Platform/TempFolder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

struct LoggedRequest {
    std::string method;
    std::string path;
    std::vector<std::string> headers; // "Name: value"
    std::string body;
};

// Owns the child process and its folder. Copying is deleted, since two owners would both kill and
// reap the same process.
class StandInPatchService {
public:
    explicit StandInPatchService(std::vector<std::string> args)
    {
        // The fixed options go before the caller's. Port 0 lets the service choose a port, which
        // it reports through the port file, and the time limit bounds its life if the destructor
        // never runs.
        args.insert(args.begin(), {CVN_STANDIN_PATCH_SERVICE, "--port", "0", "--port-file", m_temp / "port", "--log",
                                   m_temp / "requests.log", "--max-seconds", "60"});
        // Built before the fork: the child of a threaded process only execs.
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not change from here to the
        // exec.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            execv(argv[0], argv.data());
            // Reached only when the exec fails. Unlike exit, it does not run the parent's exit
            // handlers or flush its buffered output a second time.
            _exit(127);
        }
        // Polls for about ten seconds at most (1000 waits of 10 ms). If no port turns up, m_port
        // stays 0 and the constructor still returns, so a test can check Port().
        for (int i = 0; i < 1000 && m_port == 0; ++i) {
            std::ifstream in(m_temp / "port");
            if (!(in >> m_port))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StandInPatchService()
    {
        // The guard matters after a failed fork: kill with -1 would signal every process it may
        // reach.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // Waits until the process is gone before the members are destroyed, so it cannot write
            // into the folder while that is being removed.
            waitpid(m_pid, nullptr, 0);
        }
    }
    StandInPatchService(const StandInPatchService&) = delete;
    StandInPatchService& operator=(const StandInPatchService&) = delete;

    int Port() const { return m_port; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string PatchURL() const { return Base() + "/patch"; }
    std::string Temp(const std::string& rel) const { return m_temp / rel; }

    // Parses the log as a request line, header lines, a "BODY n" line and then n raw bytes.
    std::vector<LoggedRequest> Requests() const
    {
        std::vector<LoggedRequest> out;
        std::string log = ReadFile(m_temp / "requests.log");
        std::size_t pos = 0;
        while ((pos = log.find("REQUEST ", pos)) != std::string::npos) {
            LoggedRequest r;
            std::size_t eol = log.find('\n', pos);
            std::istringstream first(log.substr(pos + 8, eol - pos - 8));
            first >> r.method >> r.path;
            pos = eol + 1;
            while (log.compare(pos, 5, "BODY ") != 0) {
                eol = log.find('\n', pos);
                r.headers.push_back(log.substr(pos, eol - pos));
                pos = eol + 1;
            }
            eol = log.find('\n', pos);
            std::size_t size = std::stoul(log.substr(pos + 5, eol - pos - 5));
            // Taken by count, not up to a newline, and the next search starts behind it, so a body
            // that itself contains "REQUEST " is not read as another request.
            r.body = log.substr(eol + 1, size);
            pos = eol + 1 + size;
            out.push_back(r);
        }
        return out;
    }

    // The bytes of each ended reply of --mode huge, waiting up to a minute
    // until `count` of them have ended.
    std::vector<unsigned long long> Sent(std::size_t count) const
    {
        std::vector<unsigned long long> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        do {
            // Every pass reads the whole log again, so earlier results are dropped to avoid
            // counting them twice.
            out.clear();
            std::istringstream log(ReadFile(m_temp / "requests.log"));
            std::string line;
            while (std::getline(log, line))
                if (line.rfind("SENT ", 0) == 0)
                    out.push_back(std::stoull(line.substr(5)));
            if (out.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (out.size() < count && std::chrono::steady_clock::now() < deadline);
        // After the deadline this may hold fewer than count entries, so callers should check the
        // size.
        return out;
    }

private:
    TempFolder m_temp;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace TestSupport
