/*
 * Carries requests to the agent and turns failed ones into exceptions. Get, Post and Delete all go
 * through Exchange, which calls Attempt until the result is no longer retryable or the budget is
 * used up. Attempt collects the body through WriteMemoryCallback and hands it over only on
 * success. The verbs report failure by returning false; throwing is a separate step, in which
 * RaiseCURLException maps the libcurl code to an EngineException.
 */
#include "engine/Transport.h"

#include "engine/AgentLog.h"
#include "engine/Message.h"

#include "Corvenal/Process.h"
#include "Corvenal/Time.h"
#include "Corvenal/URL/URL.h"

#include "Platform/Setting.h"

#include <cstdio>
#include <cstring>

namespace Kestrel {

// The extern declarations in the header give these external linkage; a const pointer at namespace
// scope would otherwise be local to this file.
const char* const HTTPGET = "GET";
const char* const HTTPPOST = "POST";
const char* const HTTPDELETE = "DELETE";

namespace {

// An HTTP status plays no part here: CURLOPT_FAILONERROR is not set, so a 404 or 500 arrives as
// CURLE_OK and is not retried.
bool Retryable(CURLcode code)
{
    switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // Both the total time limit and the low-speed limit set in Attempt end with this code.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_AGAIN:
        return true;
    default:
        return false;
    }
}

// A transfer slower than this for the set time fails as a time-out: an
// agent that dribbles its answers must not hold the program.
constexpr long k_lowSpeedBytes = 64;
// Both limits are long because curl_easy_setopt is variadic and reads a long for these options.
constexpr long k_lowSpeedSeconds = 10;

// One attempt; code stays CURLE_FAILED_INIT when no handle could be made.
void Attempt(const char* verb, const char* authorization, const char* url, const char* body, std::string& response,
             CURLcode& code, long& status)
{
    code = CURLE_FAILED_INIT;
    status = 0;
    // Collected apart from response, so part of a broken transfer never reaches the caller or
    // mixes with the next attempt.
    std::string received;
    curl_slist* headers = nullptr;
    double total = 0;
    if (CURL* h = curl_easy_init()) {
        if (authorization && *authorization) {
            // The prefix takes 15 characters and the terminator one, which leaves 1008 for the
            // value.
            char line[1024];
            std::snprintf(line, sizeof line, "Authorization: %s", authorization);
            // libcurl copies the line, so the buffer may go out of scope, but the list itself must
            // live until the transfer is over.
            headers = curl_slist_append(headers, line);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        }
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "kestrel-agent/1.0");
        // Keeps libcurl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // An agent that takes the connection and never answers ends the
        // attempt as a time-out, which is retried like the others.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, k_lowSpeedBytes);
        // Tests may shorten the time.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         Platform::ShortenedSetting("CVN_AGENT_LOW_SPEED_SECONDS", k_lowSpeedSeconds));
        // Changes only the method word of the request. GET needs no option, being libcurl's
        // default.
        if (std::strcmp(verb, HTTPDELETE) == 0)
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        if (std::strcmp(verb, HTTPPOST) == 0) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // libcurl keeps the pointer without copying, so body must stay valid through
            // curl_easy_perform. A null is not passed on, since libcurl would then ask a read
            // callback for the data.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : "");
            // With -1 libcurl measures the body with strlen, so it must be null-terminated text.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, -1L);
        }
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Transport::WriteMemoryCallback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
        code = curl_easy_perform(h);
        // Read after failures too; it gives 0 when no response arrived.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total) != CURLE_OK)
            total = 0;
        // Bodies go to the log only through MaskSecrets, and the Authorization header is not
        // logged.
        std::string shown = MaskSecrets(received);
        if (std::strcmp(verb, HTTPPOST) == 0) {
            LogPrintf("POST: %s\nCURL RESULT: %d HTTP RESULT: %d Total Time: %g seconds\nFORM DATA: %s\nRESPONSE: "
                      "%s\n\n",
                      url, int(code), int(status), total, MaskSecrets(body ? body : "").c_str(), shown.c_str());
        } else {
            LogPrintf("%s: %s\nCURL RESULT: %d HTTP RESULT: %d Total Time: %g seconds\nRESPONSE: %s\n\n", verb, url,
                      int(code), int(status), total, shown.c_str());
        }
        curl_easy_cleanup(h);
    }
    if (code == CURLE_OK)
        response = received;
    curl_slist_free_all(headers);
}

// The budget is in milliseconds and is checked only between attempts, so there is at least one
// attempt even with 0, and a running one is not cut short. With 250 and a connection refused at
// once, attempts start at about 0, 100, 200 and 300 ms, and the fourth is the last.
bool Exchange(const char* verb, const char* authorization, const char* url, const char* body, std::string& response,
              CURLcode& code, long& status, unsigned budget)
{
    Corvenal::URL::GlobalInit();
    unsigned start = Corvenal::Time::Milliseconds();
    for (;;) {
        Attempt(verb, authorization, url, body, response, code, status);
        if (!Retryable(code))
            break;
        if (Corvenal::Time::GetTimeElapsed(start, Corvenal::Time::Milliseconds()) >= budget)
            break;
        // Without the pause, a connection refused at once would make this a busy loop.
        Corvenal::Process::Sleep(100);
    }
    return code == CURLE_OK;
}

} // namespace

bool Transport::Get(const char* authorization, const char* url, std::string& response, CURLcode& code, long& status,
                    unsigned budget)
{
    return Exchange(HTTPGET, authorization, url, nullptr, response, code, status, budget);
}

bool Transport::Post(const char* authorization, const char* url, const char* body, std::string& response,
                     CURLcode& code, long& status, unsigned budget)
{
    return Exchange(HTTPPOST, authorization, url, body, response, code, status, budget);
}

bool Transport::Delete(const char* authorization, const char* url, std::string& response, CURLcode& code,
                       long& status, unsigned budget)
{
    return Exchange(HTTPDELETE, authorization, url, nullptr, response, code, status, budget);
}

void Transport::RaiseCURLException(CURLcode code, const char* url, const char* verb, long status)
{
    char text[1024];
    int n = std::snprintf(text, sizeof text, "AgentClient %s Error - URL: %s", verb, url);
    // snprintf returns the length it wanted, not what it wrote. A GET with a 2000-character URL
    // gives 2029; cut to 1023, it leaves the suffix one byte, just the terminator. Unclamped, the
    // size passed below would wrap to a huge number.
    if (n < 0 || size_t(n) >= sizeof text)
        n = int(sizeof text) - 1;
    int32_t type;
    switch (code) {
    // Attempt does not produce this code, as HTTP errors count as completed transfers; it has to
    // be passed in by a caller that judged the status.
    case CURLE_HTTP_RETURNED_ERROR:
        std::snprintf(text + n, sizeof text - size_t(n), " - HTTP Error: %d", int(status));
        type = EngineException::HttpError;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        std::snprintf(text + n, sizeof text - size_t(n), " - Connection Timeout");
        type = EngineException::ConnectionTimeout;
        break;
    case CURLE_COULDNT_CONNECT:
        std::snprintf(text + n, sizeof text - size_t(n), " - Could not connect");
        type = EngineException::CouldNotConnect;
        break;
    // Also takes failed host lookups, although Retryable treats them like a failed connection, and
    // answers refused for their size.
    default:
        std::snprintf(text + n, sizeof text - size_t(n), " - Unknown Failure");
        type = EngineException::UnknownFailure;
        break;
    }
    throw EngineException(type, text);
}

// libcurl may call this many times for one answer. Returning fewer bytes than offered makes it
// stop with CURLE_WRITE_ERROR, which is not retried.
size_t Transport::WriteMemoryCallback(void* data, size_t size, size_t count, void* buffer)
{
    auto* out = static_cast<std::string*>(buffer);
    size_t n = size * count;
    // Checked before appending, so the string never exceeds the cap: a total of exactly 16777216
    // bytes passes, one more is refused.
    if (out->size() + n > k_maxAnswer)
        return 0;
    // An exception must not travel through libcurl's C code, so running out of memory ends the
    // transfer like an oversized answer.
    try {
        out->append(static_cast<const char*>(data), n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

} // namespace Kestrel
