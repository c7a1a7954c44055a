/*
 * Supplies the product's fixed names and keys, and the service hosts, which can be changed at run
 * time. Each host is looked up anew on every call, so a later SetPatchHost also changes the next
 * patch URL.
 */
#include "Personality/Personality.h"

#include <cstdlib>
#include <mutex>

namespace Bootstrapper::Personality {

namespace {

// Guards both host texts below.
std::mutex g_settingsLock;
std::string g_patchHost;
std::string g_helpHost;

// A value set in code wins, then the environment variable, then the fallback; an empty variable
// counts as unset. The text is copied out under the lock, so a concurrent setter cannot change it
// midway.
std::string Setting(const std::string& set, const char* variable, const char* fallback)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    if (!set.empty())
        return set;
    const char* env = std::getenv(variable);
    return env && *env ? env : fallback;
}

} // namespace

const char* GetGameUIDPrefix() { return "hollowm"; }
const char* GetProductCode() { return "XQ7K"; }
const char* GetAgentProductCode() { return "XNTK"; }
const char* GetWindowTitleLauncher() { return "WindowTitle_Q7Launcher"; }
const char* GetWindowTitleSetup() { return "WindowTitle_Q7Setup"; }
const char* GetCanonicalFilename() { return "Hollowmere Setup.app"; }

Corvenal::string GetPatchURL(const Corvenal::string& region)
{
    std::string host = GetPatchHost();
    Corvenal::string url("http://");
    url += region;
    url += '.';
    url.append(host.data(), host.size());
    url += ":1119/patch";
    return url;
}

std::string GetPatchHost() { return Setting(g_patchHost, "CVN_PATCH_HOST", "patch.gatherhall.net"); }
std::string GetHelpHost() { return Setting(g_helpHost, "CVN_HELP_HOST", "help.gatherhall.net"); }

void SetPatchHost(const std::string& host)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_patchHost = host;
}

void SetHelpHost(const std::string& host)
{
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_helpHost = host;
}

} // namespace Bootstrapper::Personality
