// A temporary folder per test, removed with everything in it.
#pragma once

#include "Corvenal/Filesystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace FileTest {

// A layer template with one slot filled; Push hoists the others from below.
inline Corvenal::File::Filesystem LayerWith(Corvenal::File::Filesystem* self, int operation,
                                            Corvenal::File::FileOperation fn)
{
    Corvenal::File::Filesystem t{};
    t.identity = self;
    System_File::Stacked::Slot(&t, operation) = fn;
    return t;
}

class TempDir {
public:
    explicit TempDir(const char* base = nullptr)
    {
        const char* tmp = base ? base : std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cvnfileXXXXXX";
        if (mkdtemp(tmpl.data()))
            m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteText(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool PathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs fn in a child that has dropped root, so permission checks apply.
// The child's exit status is fn's result (0 = all checks held).
template <class Fn>
int AsUnprivileged(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(90);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

} // namespace FileTest
