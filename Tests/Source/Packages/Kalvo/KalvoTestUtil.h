// Helpers shared by the archive engine's tests: the independent fixture writer
// and temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Corvenal/Util/Digest.h"

namespace KalvoTest {

// The engine's MD5 of the bytes (the tests compare what the engine recorded).
inline Corvenal::Util::Digest<16> Md5Of(std::vector<uint8_t> const& data)
{
    Corvenal::Util::MD5 md5;
    md5.Prepare();
    if (!data.empty())
        md5.Process(data.data(), static_cast<uint32_t>(data.size()));
    Corvenal::Util::Digest<16> d{};
    md5.Finish(d);
    return d;
}

// The archive the write-back tests change: two compressed files and a plain one.
inline constexpr char k_writeBackLayout[] = R"({"version": 1, "sectorShift": 3, "listfile": true, "attributes": 5, "files": [
    {"name": "keep\\one.txt", "data": "the first file ", "repeat": 300, "method": "zlib"},
    {"name": "two.bin", "hex": "00112233445566778899", "repeat": 50},
    {"name": "three.txt", "data": "third", "method": "bzip2"}]})";

// Bytes that no compressor shrinks, the same for the same seed.
inline std::vector<uint8_t> Random(size_t size, unsigned seed)
{
    std::vector<uint8_t> out(size);
    std::mt19937 rng(seed);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Runs a shell command and returns what it printed; it must succeed.
inline std::string RunCommand(std::string const& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Runs the Python fixture writer with the committed constants header and
// returns what it printed.
inline std::string RunWriter(std::string const& args)
{
    std::string out = RunCommand(std::string("python3 '") + KALVO_FIXTURE_WRITER + "' '" + KALVO_CONSTANTS_HEADER +
                                 "' " + args);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kalvotest-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string const& Path() const { return m_path; }
    std::string File(std::string const& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::vector<uint8_t> ReadAll(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds an archive from a JSON layout with the fixture writer.
inline std::vector<uint8_t> WriteArchive(TempDir const& dir, std::string const& layoutJson)
{
    std::string layout = dir.File("layout.json");
    std::ofstream(layout) << layoutJson;
    std::string out = dir.File("fixture.klv");
    RunWriter("archive '" + layout + "' '" + out + "'");
    return ReadAll(out);
}

} // namespace KalvoTest
