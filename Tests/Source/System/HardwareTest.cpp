/*
 * Compares the processor queries with what the system reports through nproc, lscpu, /proc/cpuinfo
 * and /sys. Two helpers turn a command's output or a cpuinfo field into text, with an empty string
 * when nothing is found. The first test checks counts and the family, model and stepping numbers,
 * skipping the lscpu and cpuinfo comparisons whose source is empty; the second checks feature
 * bits, strings and clock speed.
 */
#include <gtest/gtest.h>

#include "Corvenal/Hardware.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace Corvenal::Hardware;

namespace {

std::string RunCommand(const char* cmd)
{
    std::string out;
    if (FILE* p = popen(cmd, "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The key is matched as a prefix of the line and the first match wins, so a caller must pass
// enough of the name to tell similar fields apart.
std::string CpuinfoField(const char* key)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(key), key) == 0) {
            std::string v = line.substr(line.find(':') + 1);
            auto first = v.find_first_not_of(" \t");
            return first == std::string::npos ? std::string() : v.substr(first);
        }
    }
    return {};
}

} // namespace

TEST(Hardware, CountsAgreeWithSystemTools)
{
    int threads = NumHWThreads();
    // nproc obeys the two OMP variables, so they are removed to get the number of processors this
    // process may use.
    EXPECT_EQ(std::to_string(threads), RunCommand("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc"));

    // lscpu reads the same topology through its own code.
    std::istringstream lines(RunCommand("lscpu -p=CORE,SOCKET 2>/dev/null | grep -v '^#'"));
    std::set<std::string> cores, sockets;
    for (std::string line; std::getline(lines, line);) {
        cores.insert(line);
        // Hardware threads of one core print the same "core,socket" line, so the set keeps one
        // entry per core. From "3,0" the part after the comma, "0", is the socket.
        sockets.insert(line.substr(line.find(',') + 1));
    }
    int cores_ = NumCores();
    EXPECT_GE(cores_, 1);
    EXPECT_LE(cores_, threads);
    // lscpu describes the whole machine, while a process confined to a few processors has a
    // smaller thread count; the core counts are then not comparable.
    if (!cores.empty() && static_cast<int>(cores.size()) <= threads) {
        EXPECT_EQ(cores_, static_cast<int>(cores.size()));
    }
    EXPECT_GE(NumProcessors(), 1);
    if (!sockets.empty()) {
        EXPECT_EQ(NumProcessors(), static_cast<int>(sockets.size()));
    }
    EXPECT_EQ(NumCores(), cores_) << "cached";

    ProcessorFeatures f {};
    ASSERT_TRUE(ExtendedProcessorFeatures(f));
    EXPECT_EQ(f.one, 1u);
    EXPECT_EQ(f.cores, static_cast<uint32_t>(cores_));
    EXPECT_EQ(f.threads, static_cast<uint32_t>(threads));
    EXPECT_EQ(f.features, GetProcessorFeatures());
    std::string family = CpuinfoField("cpu family");
    if (!family.empty()) {
        // The extended family counts only when the base family is 15: 15 + 10 gives 25.
        EXPECT_EQ(f.family + (f.family == 0xF ? f.extFamily : 0), std::stoul(family));
    }
    // The tab keeps the prefix from matching "model name".
    std::string model = CpuinfoField("model\t");
    if (!model.empty() && f.family >= 6) {
        // The extended model supplies the high four bits: model 5 with extended model 5 is 5 + 80
        // = 85.
        EXPECT_EQ(f.model + (f.extModel << 4), std::stoul(model));
    }
    std::string stepping = CpuinfoField("stepping");
    if (!stepping.empty()) {
        EXPECT_EQ(f.stepping, std::stoul(stepping));
    }
}

TEST(Hardware, FeaturesAndStringsMatchCpuinfo)
{
    // The blanks at both ends let the search match whole words, so "sse" is not found inside
    // "sse2".
    std::string flags = " " + CpuinfoField("flags") + " ";
    auto has = [&](const char* f) { return flags.find(std::string(" ") + f + " ") != std::string::npos; };
    unsigned mask = GetProcessorFeatures();
    EXPECT_EQ((mask & k_featureSSE2) != 0, has("sse2"));
    EXPECT_EQ((mask & k_featureSSE) != 0, has("sse"));
    // The kernel lists SSE3 as "pni".
    EXPECT_EQ((mask & k_featureSSE3) != 0, has("pni"));
    EXPECT_EQ((mask & k_featureSSE4) != 0, has("sse4_1"));
    EXPECT_EQ(mask & k_featureAltivec, 0u);

    char buf[128];
    GetProcessorVendorString(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), CpuinfoField("vendor_id"));
    GetProcessorBrandString(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), CpuinfoField("model name"));

    char small[4] = {'x', 'x', 'x', 'x'};
    GetSystemManufacturer(small, sizeof small);
    EXPECT_EQ(std::string(small), "App");
    EXPECT_EQ(GetProcessorVendor(), 1);

    std::ifstream model("/sys/devices/virtual/dmi/id/product_name");
    std::string expected;
    std::getline(model, expected);
    // Filled with a non-zero byte first, so zeros found later must come from the call.
    std::memset(buf, 'x', sizeof buf);
    GetSystemModel(buf, sizeof buf);
    if (expected.empty()) {
        for (char c : buf)
            ASSERT_EQ(c, 0) << "zero-filled when unknown";
    } else {
        EXPECT_EQ(std::string(buf), expected);
    }

    std::ifstream freq("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    unsigned long long khz = 0;
    freq >> khz;
    // The kernel gives kHz: 3000000 becomes 3000000000. Without the file khz stays 0, and 0 is the
    // speed expected.
    EXPECT_EQ(CpuSpeed(), khz * 1000);
}
