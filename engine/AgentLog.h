// The agent client's log, "agentclient.log" in log class 2. Secrets are
// masked before a text reaches it.
#pragma once

#include <functional>
#include <string>

namespace Kestrel {

constexpr int k_agentLogClass = 2;
extern const char* const k_agentLogFile;

void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text with the values of "authorization" and "authentication_key"
// members (any case) replaced by "****".
std::string MaskSecrets(const std::string& text);

// Also hands every entry to a test's sink (empty: none).
void SetLogSink(std::function<void(const std::string&)> sink);

} // namespace Kestrel
