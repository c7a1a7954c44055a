/*
 * Assembles the reported system version anew on each call. The number comes from the text given to
 * SetOSVersion, then the environment, then a fixed default; build and name have no override and go
 * from the environment to the running system. The override is shared between threads under a
 * mutex.
 */
#include "Platform/OSVersion.h"

#include <cstdlib>
#include <mutex>
#include <sys/utsname.h>

#include "Platform/PropertyList.h"

namespace Platform {
namespace {

std::mutex s_mutex;
std::string s_override;

// Fills up to three parts and stops at the first one without digits or without a dot after it.
// Parts not reached keep their value, so v must arrive zeroed: "10.4" gives 10, 4 and 0.
void ParseVersion(const std::string& text, OSVersion& v)
{
    unsigned* parts[3] = {&v.major, &v.minor, &v.bugfix};
    const char* p = text.c_str();
    for (unsigned* part : parts) {
        char* end = nullptr;
        unsigned long n = std::strtoul(p, &end, 10);
        if (end == p)
            break;
        *part = static_cast<unsigned>(n);
        if (*end != '.')
            break;
        p = end + 1;
    }
}

std::string DistributionName()
{
    std::string content;
    if (!ReadWholeFile("/etc/os-release", content, 65536))
        return {};
    // The leading line end keeps "PRETTY_NAME=" from matching. A first line has none before it,
    // hence the separate test below.
    std::size_t pos = content.find("\nNAME=");
    if (content.compare(0, 5, "NAME=") == 0)
        pos = 0;
    else if (pos == std::string::npos)
        return {};
    else
        pos += 1;
    std::size_t end = content.find('\n', pos);
    std::string value = content.substr(pos + 5, end == std::string::npos ? std::string::npos : end - pos - 5);
    // The size test stops a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

} // namespace

OSVersion GetOSVersion()
{
    OSVersion v;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        text = s_override;
    }
    if (text.empty()) {
        const char* env = std::getenv("CVN_OS_VERSION");
        text = env && *env ? env : "10.6.8";
    }
    ParseVersion(text, v);
    const char* build = std::getenv("CVN_OS_BUILD");
    if (build && *build) {
        v.build = build;
    } else {
        struct utsname u {};
        if (uname(&u) == 0)
            v.build = u.release;
    }
    const char* name = std::getenv("CVN_OS_NAME");
    v.name = name && *name ? std::string(name) : DistributionName();
    if (v.name.empty())
        v.name = "Linux";
    return v;
}

void SetOSVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_override = version;
}

bool OSVersionAtLeast(unsigned major, unsigned minor)
{
    OSVersion v = GetOSVersion();
    // The minor part matters only when the majors are equal: 11.0 passes a test for 10.5, and 10.4
    // does not.
    return v.major > major || (v.major == major && v.minor >= minor);
}

} // namespace Platform
