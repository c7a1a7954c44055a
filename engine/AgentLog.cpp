/*
 * Formats the agent client's log entries, writes them to the log file and hands each one to an
 * optional sink; separately, it blanks secret values in JSON text. LogPrintf does no masking
 * itself, so text that may hold secrets must go through MaskSecrets first. The sink is the only
 * state that changes, and a mutex guards it.
 */
#include "engine/AgentLog.h"

#include "Corvenal/Log.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <strings.h>
#include <vector>

namespace Kestrel {

const char* const k_agentLogFile = "agentclient.log";

namespace {

std::mutex s_sinkMutex;
std::function<void(const std::string&)> s_sink;

const char* const k_secretKeys[] = {"authorization", "authentication_key"};

} // namespace

std::string MaskSecrets(const std::string& text)
{
    std::string out = text;
    for (const char* key : k_secretKeys) {
        size_t keyLen = std::strlen(key);
        // The 2 stands for the quotes around the key, so both quote tests stay inside the text.
        for (size_t i = 0; i + keyLen + 2 <= out.size(); ++i) {
            if (out[i] != '"' || out[i + keyLen + 1] != '"' || strncasecmp(out.c_str() + i + 1, key, keyLen) != 0)
                continue;
            size_t p = i + keyLen + 2;
            while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p])))
                ++p;
            if (p >= out.size() || out[p] != ':')
                continue;
            ++p;
            while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p])))
                ++p;
            if (p >= out.size() || out[p] != '"')
                continue; // an object or another type: its own members are masked where they are strings
            size_t end = p + 1;
            while (end < out.size() && out[end] != '"') {
                // An escaped quote must not end the value. This can step past the text's end,
                // hence the min below.
                if (out[end] == '\\')
                    ++end;
                ++end;
            }
            out.replace(p + 1, std::min(end, out.size()) - (p + 1), "****");
            i = p;
        }
    }
    return out;
}

void LogPrintf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // vsnprintf uses up its va_list, so the measuring pass gets a copy.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(size_t(n));
        std::vsnprintf(text.data(), size_t(n) + 1, fmt, args);
    }
    va_end(args);
    std::function<void(const std::string&)> sink;
    {
        // Copied under the lock but called outside it, so a sink may call SetLogSink without a
        // deadlock.
        std::lock_guard<std::mutex> lock(s_sinkMutex);
        sink = s_sink;
    }
    Corvenal::Log::Printf(k_agentLogClass, k_agentLogFile, "%s", text.c_str());
    if (sink)
        sink(text);
}

void SetLogSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard<std::mutex> lock(s_sinkMutex);
    s_sink = std::move(sink);
}

} // namespace Kestrel
