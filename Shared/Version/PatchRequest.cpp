/*
 * Writes the XML request for a list of components, collects the reply during the download and
 * sorts its records by component. HttpPostCallback gathers the bytes up to a limit and wakes the
 * waiting caller when the download ends. VersionHttpReport then gives the whole reply to expat,
 * whose handlers call back into it: the attributes of a record select a requested component,
 * character data sets its text and the end of the record drops the selection. m_program and
 * m_current hold that state between the handlers.
 */
#include "Shared/Version/PatchRequest.h"

#include <expat.h>

#include <cstring>

namespace Version {

namespace {

// Values stand in double quotes, so an apostrophe can pass unchanged.
void AppendEscaped(Corvenal::string& out, const Corvenal::string& value)
{
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
}

void AppendAttribute(Corvenal::string& out, const char* name, const Corvenal::string& value)
{
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value);
    out += '"';
}

VersionHttpReport& ReportOf(void* user) { return *static_cast<VersionHttpReport*>(user); }

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** attributes)
{
    if (std::strcmp(name, "record") == 0)
        ReportOf(user).ReadRecordAttributes(attributes);
}

void XMLCALL OnEnd(void* user, const XML_Char* name)
{
    if (std::strcmp(name, "record") == 0)
        ReportOf(user).EndRecord();
}

void XMLCALL OnText(void* user, const XML_Char* text, int length)
{
    ReportOf(user).ProcessPatchInformation(text, length);
}

} // namespace

Corvenal::string FormRequestXml(const FourCC& program, const ComponentList& components)
{
    Corvenal::string out = "<version";
    AppendAttribute(out, "program", program.AsString());
    out += '>';
    for (const Component& c : components) {
        out += "<record";
        AppendAttribute(out, "program", c.m_product.AsString());
        AppendAttribute(out, "component", c.m_component.AsString());
        AppendAttribute(out, "version", c.m_version);
        out += " />";
    }
    out += "</version>";
    return out;
}

// The capacity is only reserved in advance; the limit on the reply is k_maxReply.
HttpPostCallback::HttpPostCallback(const Corvenal::string& postData, std::size_t replyCapacity)
    : m_postData(postData)
{
    Corvenal::Lock::EventCreate(m_done);
    m_reply.reserve(replyCapacity);
}

// Completed sets this event, so the object must outlive the download it was given to.
HttpPostCallback::~HttpPostCallback() { Corvenal::Lock::EventDestroy(m_done); }

bool HttpPostCallback::ReceivedData(const void* data, int length)
{
    if (length < 1)
        return true;
    // A chunk that would pass the limit is refused whole: with 1048000 bytes held, 1000 more
    // exceed 1048576.
    if (m_reply.size() + static_cast<std::size_t>(length) > k_maxReply)
        return false;
    m_reply.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
    m_replyLength += length;
    return true;
}

void HttpPostCallback::Completed(Status status)
{
    // The status is stored before the event is set, so a woken waiter reads the final one.
    m_status = status;
    Corvenal::Lock::EventSet(m_done);
}

void HttpPostCallback::WaitForever() { Corvenal::Lock::EventWaitForever(m_done); }

void HttpPostCallback::ResetHTTPData()
{
    m_reply.clear();
    m_replyLength = 0;
}

VersionHttpReport::VersionHttpReport(const ComponentList& requested) : m_unanswered(requested.begin(), requested.end())
{
}

bool VersionHttpReport::ParseHttpPostResponse(const Corvenal::string& text)
{
    // The limit also keeps the size within the int that XML_Parse takes.
    if (text.size() > HttpPostCallback::k_maxReply)
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    // No external-entity handler: expat then loads nothing from outside, and
    // its amplification limits stay on.
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    m_program.clear();
    m_current = nullptr;
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    // A reply that breaks off inside a record never reaches EndRecord, so the selection is dropped
    // here. Records read before an error stay in m_replies.
    m_program.clear();
    m_current = nullptr;
    return ok;
}

void VersionHttpReport::GetReply(Reply& reply) const
{
    reply.clear();
    for (const auto& [component, text] : m_replies)
        reply.emplace(component, text);
}

void VersionHttpReport::ReadRecordAttributes(const char** attributes)
{
    // Expat passes names and values in turn and ends the list with a null pointer.
    for (int i = 0; attributes && attributes[i] && attributes[i + 1]; i += 2)
        HandleAttributePair(attributes[i], attributes[i + 1]);
}

// The program must come before the component, as FormRequestXml writes them, because the component
// is looked up together with it. A match leaves m_unanswered, so each requested entry is answered
// once, and records that were not requested select nothing.
void VersionHttpReport::HandleAttributePair(const char* name, const char* value)
{
    if (std::strcmp(name, "program") == 0) {
        m_program = value;
        return;
    }
    if (std::strcmp(name, "component") != 0 || m_program.empty())
        return;
    FourCC product(m_program);
    FourCC component(value);
    for (auto it = m_unanswered.begin(); it != m_unanswered.end(); ++it) {
        if (it->m_product == product && it->m_component == component) {
            auto entry = m_replies.emplace(*it, Corvenal::string()).first;
            // Map nodes do not move, so the pointer stays valid while further replies are added.
            m_current = &entry->second;
            m_unanswered.erase(it);
            return;
        }
    }
}

void VersionHttpReport::ProcessPatchInformation(const char* text, int length)
{
    // Expat reports a line break as a call of its own. Since ParsePatchInfo replaces the text, a
    // break after it would otherwise wipe it out.
    if (!m_current || length < 1 || text[0] == '\r' || text[0] == '\n')
        return;
    ParsePatchInfo(Corvenal::string(text, static_cast<std::size_t>(length)));
}

void VersionHttpReport::ParsePatchInfo(const Corvenal::string& text)
{
    if (m_current)
        *m_current = text;
}

void VersionHttpReport::EndRecord()
{
    m_program.clear();
    m_current = nullptr;
}

} // namespace Version
