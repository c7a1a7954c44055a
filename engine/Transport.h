// Blocking GET, POST and DELETE to the agent over libcurl's easy interface:
// a fresh handle per attempt, connection-type failures retried within a
// budget, one log entry per attempt. The transport itself never throws.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace Kestrel {

extern const char* const HTTPGET;
extern const char* const HTTPPOST;
extern const char* const HTTPDELETE;

class Transport {
public:
    // True when the last attempt's libcurl result is 0, whatever the HTTP
    // status. response is set only then; status is the last attempt's.
    static bool Get(const char* authorization, const char* url, std::string& response, CURLcode& code, long& status,
                    unsigned budget);
    static bool Post(const char* authorization, const char* url, const char* body, std::string& response,
                     CURLcode& code, long& status, unsigned budget);
    static bool Delete(const char* authorization, const char* url, std::string& response, CURLcode& code,
                       long& status, unsigned budget);

    [[noreturn]] static void RaiseCURLException(CURLcode code, const char* url, const char* verb, long status);

    // Appends to a std::string; refuses (ending the transfer) beyond the answer cap.
    static size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* buffer);

    // Answers larger than this fail as a transport error.
    static constexpr size_t k_maxAnswer = 16u << 20;
};

} // namespace Kestrel
