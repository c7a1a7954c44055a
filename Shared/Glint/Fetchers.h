// Small downloads through the URL layer: a text held in memory, or a body
// written straight into a file.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/URL/URL.h"
#include "Platform/TempFile.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Glint {

// Blocking GET of a text. The caller runs Corvenal::URL::DownloadURL on the
// fetcher's URL and then reads the HTTP status and the text.
class TextFetcher : public Corvenal::URL::DownloadCallback {
public:
    TextFetcher(const std::string& url, Corvenal::Lock::Event* notify, unsigned timeoutMs);
    ~TextFetcher() override;
    TextFetcher(const TextFetcher&) = delete;
    TextFetcher& operator=(const TextFetcher&) = delete;

    const std::string& GetURL() const { return m_url; }
    const std::string& GetText() const { return m_text; }
    int GetHTTPStatus() const { return m_httpStatus; }
    Status GetStatus() const { return m_status; }

    void GetHTTPStatusCode(int code) override { m_httpStatus = code; }
    unsigned GetTimeout() override { return m_timeout; }
    bool ShouldBlock() override { return true; }
    void WaitForever() override;
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;

    // Texts beyond this size are refused; nothing fetched this way is large.
    static constexpr std::size_t k_maxText = 4u << 20;

private:
    std::string m_url;
    std::string m_text;
    Corvenal::Lock::Event* m_notify;
    int m_httpStatus = 0;
    unsigned m_timeout;
    Corvenal::Lock::Event m_done;
    // Until Completed runs, a request that never completes counts as failed.
    Status m_status = STATUS_FAILED;
};

// Blocking GET into a file. The body goes to a temporary file beside the
// target, which replaces the target only when the whole body arrived; a failed
// download leaves nothing behind and empties the target name.
class FileFetcher : public Corvenal::URL::DownloadCallback {
public:
    using StopFn = std::function<bool()>;
    using ProgressFn = std::function<void(int64_t received, int64_t contentLength)>;

    FileFetcher(const std::string& url, const std::string& target, Corvenal::Lock::Event* notify,
                unsigned timeoutMs, StopFn stop = {}, ProgressFn progress = {});
    ~FileFetcher() override;
    FileFetcher(const FileFetcher&) = delete;
    FileFetcher& operator=(const FileFetcher&) = delete;

    const std::string& GetURL() const { return m_url; }
    const std::string& GetTarget() const { return m_target; }
    int GetHTTPStatus() const { return m_httpStatus; }
    int64_t GetContentLength() const { return m_contentLength; }
    int64_t GetReceived() const { return m_received; }

    void GetHTTPStatusCode(int code) override { m_httpStatus = code; }
    void GetContentLength(long long length) override { m_contentLength = length; }
    unsigned GetTimeout() override { return m_timeout; }
    bool Stop() override { return m_stop ? m_stop() : false; }
    bool ShouldBlock() override { return true; }
    void WaitForever() override;
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;

private:
    void Discard();

    std::string m_url;
    std::string m_target;
    Platform::TempFile m_file;
    Corvenal::Lock::Event* m_notify;
    int m_httpStatus = 0;
    unsigned m_timeout;
    int64_t m_contentLength = 0;
    int64_t m_received = 0;
    StopFn m_stop;
    ProgressFn m_progress;
    Corvenal::Lock::Event m_done;
};

} // namespace Glint
