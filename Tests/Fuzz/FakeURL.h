// Stands in for the URL library in a fuzz target: every external function of
// the library is defined here, so the linker never takes the real one and no
// request leaves the process. The target answers requests through s_serve.
#pragma once

#include "Corvenal/URL/URL.h"

#include <functional>

namespace FakeURL {
inline std::function<bool(const char* url, Corvenal::URL::DownloadCallback* cb)> s_serve;
}

namespace Corvenal::URL {

const char* DownloadCallback::GetVerb()
{
    if (GetPostData())
        return "POST";
    return WantData() ? "GET" : "HEAD";
}

bool DownloadURL(const char* url, DownloadCallback* callback)
{
    return FakeURL::s_serve && url && callback && FakeURL::s_serve(url, callback);
}

bool LaunchURL(const char*) { return false; }
void SetURLOpener(const char*) {}
void DisableCache() {}
bool IsCacheDisabled() { return true; }
void GlobalInit() {}
void Shutdown() {}

} // namespace Corvenal::URL
