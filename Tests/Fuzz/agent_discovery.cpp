// The agent discovery's files: the setup program's control file (the input up
// to its first NUL, with every "@" standing for the private folder) names the
// agent's folder, and the agent's port file (the rest of the input) its port.
// The status request must go to the port the port file of the agent that was
// found holds, as the C library's strtoll reads it (clamped to an int). A
// folder is the one the system names: a backslash is part of a name.
#include "BootstrapperLib/Agent/StatusCheck.h"
#include "FakeURL.h"
#include "FuzzTemp.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int PortAsStrtoll(const std::string& text)
{
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

std::string Canonical(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::weakly_canonical(path, ec).string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string root = FuzzTemp::Folder();
    // An agent under a folder the control file may name, and one in the shared folder.
    static const bool once = [] {
        FuzzTemp::Reset(root + "/A/Agent.app");
        FuzzTemp::Reset(root + "/shared/Gatherhall/Agent/Agent.app");
        FuzzTemp::Write(root + "/shared/Gatherhall/Agent/Agent.dat", "2222\n", 5);
        ::setenv("CVN_SHARED_DATA_DIR", (root + "/shared").c_str(), 1);
        // No socket listens here: the fake answers every port.
        Agent::AsyncStatusCheck::SetListenerCheck([](int) { return true; });
        return true;
    }();
    (void)once;

    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t cut = input.find('\0');
    std::string control = input.substr(0, cut), port = cut == std::string::npos ? "" : input.substr(cut + 1);
    for (std::size_t at = control.find('@'); at != std::string::npos; at = control.find('@', at + root.size()))
        control.replace(at, 1, root);
    FuzzTemp::Write(root + "/Setup.DEBUG", control.data(), control.size());
    FuzzTemp::Write(root + "/A/Agent.dat", port.data(), port.size());

    int asked = -1;
    FakeURL::s_serve = [&](const char* url, Corvenal::URL::DownloadCallback* cb) {
        if (std::sscanf(url, "http://127.0.0.1:%d/agent", &asked) != 1)
            __builtin_trap();
        static const char answer[] = "{\"version\": \"1.0\", \"pid\": 7, \"authorization\": \"token\"}";
        cb->GetHTTPStatusCode(200);
        cb->ReceivedData(answer, sizeof answer - 1);
        cb->Completed(Corvenal::URL::DownloadCallback::STATUS_SUCCESS);
        return true;
    };
    Agent::AsyncStatusCheck check("Setup", (root + "/Setup.app").c_str(), "enUS");
    check.SetTimeouts({1});
    std::string app = check.FindAgentApp();
    if (!app.empty() && (app.size() < 10 || app.compare(app.size() - 10, 10, "/Agent.app") != 0 ||
                         !std::filesystem::is_directory(app)))
        __builtin_trap();
    if (!check.PerformBlocking())
        __builtin_trap();
    std::string found = Canonical(app);
    int expected = found == Canonical(root + "/A/Agent.app")                         ? PortAsStrtoll(port)
                   : found == Canonical(root + "/shared/Gatherhall/Agent/Agent.app") ? 2222
                   : app.empty()                                                    ? 1119
                                                                                    : asked;
    if (port.empty() && found == Canonical(root + "/A/Agent.app"))
        expected = 1119; // an empty port file is no port file
    if (asked != expected || check.GetDetails().port != expected)
        __builtin_trap();
    FakeURL::s_serve = nullptr;
    return 0;
}
