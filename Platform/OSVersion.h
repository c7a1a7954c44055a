// The system version the core reports. Callers choose code paths by it (the
// argument-passing launch needs 10.5 or later), so it is a setting:
// $CVN_OS_VERSION ("major.minor.bugfix", default "10.6.8"), $CVN_OS_BUILD
// (default the kernel release) and $CVN_OS_NAME (default the distribution's
// name from /etc/os-release, else "Linux"). A test may set them.
#pragma once

#include <string>

namespace Platform {

struct OSVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned bugfix = 0;
    std::string build;
    std::string name;
};

OSVersion GetOSVersion();
// "10.4.11" and the like; parts that are missing count as 0. An empty text
// returns to the environment's value.
void SetOSVersion(const std::string& version);

// True when the version is at least major.minor.
bool OSVersionAtLeast(unsigned major, unsigned minor);

} // namespace Platform
