/*
 * Answers questions about the processor and the machine from /proc, /sys, the CPUID instruction
 * and the scheduler. The counts and the feature mask are worked out on the first call and kept in
 * atomics, where 0 or, for the mask, all bits set means not yet known. NumCores uses NumHWThreads
 * as its upper bound, and ExtendedProcessorFeatures gathers the cached values into one record. The
 * text queries share one copy helper that fits the result to the caller's buffer.
 */
#include "Corvenal/Hardware.h"

#include <atomic>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// The caches are filled without a lock; racing first calls compute the same
// values, and atomics keep those races well defined.
std::atomic<int> s_cores{0};
std::atomic<int> s_threads{0};
std::atomic<int> s_packages{0};
std::atomic<unsigned> s_features{~0u};

struct CpuTopology {
    int cores = 0;    // distinct (physical id, core id) pairs
    int packages = 0; // distinct physical ids
};

// Walks /proc/cpuinfo, which has one block of lines per logical processor with a blank line
// between blocks. The sets drop duplicates: four blocks with the pairs (0,0), (0,1), (0,0), (0,1)
// give two cores and one package. Both counts stay 0 when the file is missing or carries no such
// ids.
CpuTopology ReadTopology()
{
    CpuTopology t;
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<long, long>> cores;
    std::set<long> packages;
    long physical = -1;
    long core = -1;
    std::string line;
    auto flush = [&] {
        if (physical >= 0) {
            packages.insert(physical);
            if (core >= 0)
                cores.insert({physical, core});
        }
        // Back to -1, so a block without ids does not inherit those of the block before.
        physical = core = -1;
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // The key is padded with tabs before the colon, so the trailing blanks are cut before the
        // comparison.
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        long value = std::strtol(line.c_str() + colon + 1, nullptr, 10);
        if (key == "physical id")
            physical = value;
        else if (key == "core id")
            core = value;
    }
    // The last block may stop at the end of the file with no blank line after it.
    flush();
    t.cores = static_cast<int>(cores.size());
    t.packages = static_cast<int>(packages.size());
    return t;
}

std::string ReadLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

void CopyOut(char* buf, int size, const std::string& text)
{
    if (!buf || size < 1)
        return;
    // An empty text clears the whole buffer; other text is cut to fit and stays terminated.
    if (text.empty())
        std::memset(buf, 0, static_cast<std::size_t>(size));
    else
        std::snprintf(buf, static_cast<std::size_t>(size), "%s", text.c_str());
}

std::string CpuidVendor()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d))
        return {};
    // The twelve letters lie in EBX, EDX, ECX, in that order; the thirteenth byte stays zero and
    // ends the string.
    char v[13] = {};
    std::memcpy(v, &b, 4);
    std::memcpy(v + 4, &d, 4);
    std::memcpy(v + 8, &c, 4);
    return v;
}

std::string CpuidBrand()
{
    unsigned a, b, c, d;
    // Leaf 0x80000000 returns the highest extended leaf in EAX; the name needs the leaves up to
    // 0x80000004.
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u)
        return {};
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
        // Each of the three leaves gives 16 bytes, 48 in all, which leaves the last byte of brand
        // as terminator.
        __get_cpuid(0x80000002u + i, &a, &b, &c, &d);
        unsigned regs[4] = {a, b, c, d};
        std::memcpy(brand + 16 * i, regs, 16);
    }
    std::string s(brand);
    auto first = s.find_first_not_of(' ');
    auto last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

} // namespace

namespace Corvenal::Hardware {

int NumHWThreads()
{
    int n = s_threads.load(std::memory_order_relaxed);
    if (n > 0)
        return n;
    // The processors this process may run on, which is what a pool should use.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = CPU_COUNT(&set);
    if (n < 1)
        n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (n < 1)
        n = 1;
    s_threads.store(n, std::memory_order_relaxed);
    return n;
}

int NumCores()
{
    int n = s_cores.load(std::memory_order_relaxed);
    if (n > 0)
        return n;
    n = ReadTopology().cores;
    int threads = NumHWThreads();
    // No topology (some virtual machines) gives the thread count; a process
    // confined to fewer processors has no more cores than those.
    if (n < 1 || n > threads)
        n = threads;
    s_cores.store(n, std::memory_order_relaxed);
    return n;
}

int NumProcessors()
{
    int n = s_packages.load(std::memory_order_relaxed);
    if (n > 0)
        return n;
    n = ReadTopology().packages;
    if (n < 1)
        n = 1;
    s_packages.store(n, std::memory_order_relaxed);
    return n;
}

unsigned GetProcessorFeatures()
{
    unsigned mask = s_features.load(std::memory_order_relaxed);
    if (mask != ~0u)
        return mask;
    __builtin_cpu_init();
    mask = 0;
    if (__builtin_cpu_supports("mmx"))
        mask |= k_featureMMX;
    if (__builtin_cpu_supports("sse"))
        mask |= k_featureSSE;
    if (__builtin_cpu_supports("sse2"))
        mask |= k_featureSSE2;
    if (__builtin_cpu_supports("sse3"))
        mask |= k_featureSSE3;
    if (__builtin_cpu_supports("sse4.1"))
        mask |= k_featureSSE4;
    s_features.store(mask, std::memory_order_relaxed);
    return mask;
}

bool ExtendedProcessorFeatures(ProcessorFeatures& out)
{
    // Filled once, on the first call; the language makes other threads wait for it, so later calls
    // only copy the record.
    static const ProcessorFeatures s_record = [] {
        ProcessorFeatures r{};
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d)) {
            // Signature 0x000906EA, for example, splits into stepping 10, model 14, family 6,
            // extended model 9 and extended family 0. If the leaf is absent these fields stay 0.
            r.stepping = a & 0xF;
            r.model = (a >> 4) & 0xF;
            r.family = (a >> 8) & 0xF;
            r.extModel = (a >> 16) & 0xF;
            r.extFamily = (a >> 20) & 0xFF;
            r.signature = a;
        }
        r.one = 1;
        r.features = GetProcessorFeatures();
        r.cores = static_cast<uint32_t>(NumCores());
        r.threads = static_cast<uint32_t>(NumHWThreads());
        r.packages = static_cast<uint32_t>(NumProcessors());
        return r;
    }();
    out = s_record;
    return true;
}

int GetProcessorVendor() { return 1; }

void GetProcessorVendorString(char* buf, int size) { CopyOut(buf, size, CpuidVendor()); }

void GetProcessorBrandString(char* buf, int size) { CopyOut(buf, size, CpuidBrand()); }

void GetSystemModel(char* buf, int size) { CopyOut(buf, size, ReadLine("/sys/devices/virtual/dmi/id/product_name")); }

void GetSystemManufacturer(char* buf, int size) { CopyOut(buf, size, "Apple Computer, Inc."); }

unsigned long long CpuSpeed()
{
    std::string khz = ReadLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (khz.empty())
        return 0;
    // The kernel reports kilohertz: "3600000" becomes 3600000000 hertz.
    return std::strtoull(khz.c_str(), nullptr, 10) * 1000ull;
}

} // namespace Corvenal::Hardware
