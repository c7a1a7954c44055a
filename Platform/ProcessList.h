// Running processes, read from /proc.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

// A process serial number: {0, pid}.
struct ProcessSerialNumber {
    uint32_t highLongOfPSN = 0;
    uint32_t lowLongOfPSN = 0;
};
ProcessSerialNumber CurrentProcessSerialNumber();
// The process that started this one (the parent).
ProcessSerialNumber LauncherProcessSerialNumber();

struct RunningProcess {
    pid_t pid = 0;
    std::string executable; // without a trailing " (deleted)"
    std::string bundlePath; // the .app around the executable
};

// The current user's processes whose executable lies inside a bundle.
// listed (when given) is false when the process list could not be read.
std::vector<RunningProcess> ListBundleProcesses(bool* listed = nullptr);

// The process exists (also when it belongs to another user).
bool ProcessExists(pid_t pid);

// The command line of this process from /proc/self/cmdline.
std::vector<std::string> CurrentCommandLine();

} // namespace Platform
