// The exchange with the patch service: the request text, the download
// callback that posts it, and the reader of the reply's records.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/URL/URL.h"
#include "Shared/Version/Version.h"

#include <cstdint>
#include <map>
#include <vector>

namespace Version {

// "<version program=...>" with one "<record ... />" per component and
// "</version>"; attribute values are escaped for XML.
Corvenal::string FormRequestXml(const FourCC& program, const ComponentList& components);

class HttpPostCallback : public Corvenal::URL::DownloadCallback {
public:
    HttpPostCallback(const Corvenal::string& postData, std::size_t replyCapacity);
    ~HttpPostCallback() override;
    HttpPostCallback(const HttpPostCallback&) = delete;
    HttpPostCallback& operator=(const HttpPostCallback&) = delete;

    const char* GetPostData() override { return m_postData.c_str(); }
    bool WantData() override { return true; }
    bool ShouldBlock() override { return true; }
    unsigned GetTimeout() override { return m_timeout; }
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;
    void WaitForever() override;

    void SetTimeOutValue(unsigned ms) { m_timeout = ms; }
    void ResetHTTPData();
    // Marks the request as failed until Completed reports otherwise, so that a
    // try that never completes is not taken for an answer.
    void ResetStatus() { m_status = STATUS_FAILED; }

    const Corvenal::string& GetReply() const { return m_reply; }
    int32_t GetReplyLength() const { return m_replyLength; }
    Status GetStatus() const { return m_status; }

    // Replies beyond this size are refused.
    static constexpr std::size_t k_maxReply = 1u << 20;

private:
    Corvenal::Lock::Event m_done;
    Corvenal::string m_reply;
    int32_t m_replyLength = 0;
    Status m_status = STATUS_SUCCESS;
    unsigned m_timeout = 15000;
    Corvenal::string m_postData;
};

class VersionHttpReport {
public:
    explicit VersionHttpReport(const ComponentList& requested);

    bool ParseHttpPostResponse(const Corvenal::string& text);
    // Replaces the reply's texts with the ones read.
    void GetReply(Reply& reply) const;

    // The reader's steps, called from the XML handlers.
    void ReadRecordAttributes(const char** attributes);
    void HandleAttributePair(const char* name, const char* value);
    void ProcessPatchInformation(const char* text, int length);
    void ParsePatchInfo(const Corvenal::string& text);
    void EndRecord();

private:
    Corvenal::string m_program;
    Corvenal::string* m_current = nullptr;
    std::vector<Component> m_unanswered;
    std::map<Component, Corvenal::string> m_replies;
};

} // namespace Version
