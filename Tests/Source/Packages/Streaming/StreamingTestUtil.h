// Helpers of the streaming tests: data files, the block fixture script, nginx
// set-ups and small manifests.
#pragma once

#include "Support/RunProgram.h"

#include "Platform/TempFolder.h"
#include "Source/Packages/URL/NginxServer.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace StreamTest {

// Runs a program with an argument vector; its exit status, -1 when it could not start.
inline int Run(const std::vector<std::string>& args) { return TestSupport::RunProgram(args); }

// The generator and seed are fixed, so the same arguments give the same bytes on every run. Each
// byte is the low 8 bits of one 32-bit draw.
inline std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// The temporary stream closes at the end of the statement, so the data is written out before the
// function returns and another program can read it. An existing file is replaced.
inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The block layout written by the fixture script.
inline bool MakeBlocks(const std::string& source, const std::string& out, int block, int split)
{
    return Run({"python3", CVN_BLOCK_SCRIPT, source, out, std::to_string(block), std::to_string(split)}) == 0;
}

// True when the first n bytes of both files are equal.
inline bool SamePrefix(const std::string& a, const std::string& b, long long n)
{
    // cmp also exits with a non-zero status when just one file ends before n bytes, so a truncated
    // copy counts as different.
    return Run({"cmp", "-s", "-n", std::to_string(n), a, b}) == 0;
}

// With max_ranges 0 nginx ignores Range headers and answers with the whole file.
inline std::string ServeFolder(const std::string& root, bool ignoreRange = false)
{
    std::string body = "    root " + root + ";\n";
    if (ignoreRange)
        body += "    max_ranges 0;\n";
    return body;
}

// Tests fill this by position, so the order of the fields matters.
struct FileSpec {
    std::string identifier;
    std::string name;
    long long size;
    int block; // 0: no transport
    int split;
    int version = 1;
};

struct ServerSpec {
    std::string id;
    std::string location;
    int canDeactivate = 0;
    int maxRetry = 5;
};

// A transport is written before the file that refers to it. Only files with a block size get one,
// numbered t0, t1 and so on: with blocks 0 and 4096, the second file uses t0.
inline std::string Manifest(const std::vector<ServerSpec>& servers, const std::vector<FileSpec>& files)
{
    std::string m = "version=2\n";
    for (const ServerSpec& s : servers)
        m += "server=" + s.id + "\nlocation=" + s.location + "\ncandeactivate=" + std::to_string(s.canDeactivate) +
             "\nmaxretry=" + std::to_string(s.maxRetry) + "\n";
    int n = 0;
    for (const FileSpec& f : files) {
        std::string t;
        if (f.block > 0) {
            t = "t" + std::to_string(n++);
            m += "transport=" + t + "\nmd5size=" + std::to_string(f.block) + "\nsplitsize=" + std::to_string(f.split) +
                 "\n";
        }
        m += "file=" + f.identifier + "\nname=" + f.name + "\nsize=" + std::to_string(f.size) +
             "\nfileversion=" + std::to_string(f.version) + "\nflags=2\n";
        if (!t.empty())
            m += "transportitem=" + t + "\n";
    }
    return m;
}

// Ask on the thread that did the failing work, as the transport tests do. Without any error text
// the answer is false.
inline bool StackHasText(const char* text)
{
    const char* all = Corvenal::Debug::ErrorStackAsText(Corvenal::File::GetLastErrorStack());
    return all && std::string(all).find(text) != std::string::npos;
}

} // namespace StreamTest
