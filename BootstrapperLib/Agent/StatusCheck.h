// Finds the agent, reads its port file, asks it for its status and starts it
// when it does not answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Agent {

struct Details {
    bool running = false; // set by the first successful check, never cleared
    int32_t pid = -1;
    int32_t port = 1119; // where the agent last answered
    char version[32] = {};
    char authorization[33] = {};
};

class AsyncStatusCheck {
public:
    // Error codes.
    static constexpr int k_noValidAnswer = 803;
    static constexpr int k_agentNotFound = 900;
    static constexpr int k_launchFailed = 911;

    // name is not kept; processPath is a setup program's bundle, whose
    // control file may name the agent's folder; locale goes to a launched agent.
    AsyncStatusCheck(const char* name, const char* processPath, const char* locale);
    ~AsyncStatusCheck();
    AsyncStatusCheck(const AsyncStatusCheck&) = delete;
    AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

    // The whole check on the calling thread: true when the agent answered.
    bool PerformBlocking();
    // The same check on a thread "Agent Init"; false when one already exists.
    bool Start();
    bool IsChecking() const;
    void WaitForever();

    const Details& GetDetails() const;
    int GetErrorCode() const;
    // The time-outs (ms) of the first series; 30000 when none are set.
    void SetTimeouts(const std::vector<uint32_t>& timeouts);

    // Checks the agent's bundle before it is started with administrator
    // rights (the setup program compares it with its archive) and answers its
    // open executable, which is then started itself, never found again by
    // path; -1 refuses, which is a failed launch. Without a check the bundle
    // is started as found.
    using LaunchVerifier = std::function<int(const std::string& agentAppPath)>;
    static void SetElevatedLaunchVerifier(LaunchVerifier verifier);

    // Where the check says why it passed over a port file or a listener
    // (the setup log).
    using Notice = std::function<void(const std::string& text)>;
    static void SetNotice(Notice notice);

    // Opens a file to be read with the trust of a run with administrator
    // rights: the folders from the trusted root (the shared data folder when
    // path lies below it, else the folder holding path) opened without links,
    // the file without following one and without blocking, then on its
    // descriptor a plain file owned by root or this user, writable by no one
    // else, with one name. -1 otherwise; missing tells a file that is not there.
    static int OpenTrustedFile(const std::string& path, bool& missing);
    // The same, read through that descriptor (at most limit bytes).
    static bool ReadTrustedFile(const std::string& path, std::string& text, size_t limit, bool& missing);

    // The owners of the sockets listening on the port at an address that a
    // request to 127.0.0.1 or ::1 may reach (/proc/net/tcp and tcp6); false
    // when neither table could be read.
    static bool ListenerOwners(int port, std::vector<uid_t>& owners);
    // Whether no one but root or this user listens there; every request to
    // the agent goes only to such a port.
    static bool ListenerTrusted(int port);
    // Replaces that check (a test without sockets); empty restores it.
    using ListenerCheck = std::function<bool(int port)>;
    static void SetListenerCheck(ListenerCheck check);

    // Exposed for tests: the scan of a status answer into details.
    static bool ScanStatus(const char* text, Details& details);
    // The quoted value after "key": exactly one character between the colon
    // and the value's opening quote.
    static bool ScanQuotedValue(const char* text, const char* key, char* out, size_t size);
    // The port file's text as a number (leading blanks, a sign, digits).
    static int ParsePort(const char* text);
    // The agent's bundle ("<folder>/Agent.app"), empty when not found.
    std::string FindAgentApp() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace Agent
