// Reading a manifest: its text, its includes, the items' tags.
#include "Corvenal/Streaming/FileManifest.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "Corvenal/URL/URL.h"
#include "Corvenal/Util/Digest.h"
#include "ManifestPriv.h"
#include "StreamingPriv.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace Corvenal::Streaming {

using namespace Manifests;
namespace Err = Corvenal::Debug;

namespace {

void Push(int code, const char* text, int category) { Corvenal::File::AddToLastErrorStack(code, text, category); }

bool KeyIs(const char* key, const char* name) { return strcasecmp(key, name) == 0; }

bool IsHttp(const char* path) { return path && strncasecmp(path, "http://", 7) == 0; }

} // namespace

// The date is fixed at 1 January 2000 and the remaining fields stay zero, so two results differ
// only by hour and minute. InsertTimeslot relies on this when it orders slots and takes
// TimeOfDay(0, 0) as the start of the day.
long long TimeOfDay(int hour, int minute)
{
    Corvenal::Time::TimeRec r{};
    r.year = 2000;
    r.month = 1;
    r.day = 1;
    r.hour = hour;
    r.minute = minute;
    return Corvenal::Time::MakeTime(r);
}

namespace Manifests {

// Skips leading white space, takes one optional sign and reads digits up to the first other
// character, so "12ab" gives 12. Null and text without digits give 0. Values out of range clamp to
// the nearest end instead of wrapping.
long long ParseDecimal(const char* text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    // Clamped at the exact ends of the range, as the C library clamps.
    const unsigned long long limit = negative ? 0ULL - static_cast<unsigned long long>(LLONG_MIN) : LLONG_MAX;
    unsigned long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        unsigned digit = static_cast<unsigned>(*text - '0');
        // Tested before the multiplication so that value can never pass limit. For a positive
        // number and value 922337203685477580, digit 7 still fits and gives exactly LLONG_MAX,
        // while digit 8 lowers the bound to 922337203685477579 and clamps.
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (!negative)
        return static_cast<long long>(value);
    // For a negative number limit is the magnitude of LLONG_MIN, one more than long long can hold,
    // so that value is returned as the constant and not by negation.
    return value == limit ? LLONG_MIN : -static_cast<long long>(value);
}

namespace {
// Clamps instead of truncating, so "3000000000" becomes 2147483647 and not a negative number.
int ParseInt(const char* text)
{
    long long v = ParseDecimal(text);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}
} // namespace

// Fields that sscanf doesn't fill keep their zeros: null or non-numeric text gives midnight, and
// "7" gives 07:00.
long long ParseTimeOfDay(const char* text)
{
    int hour = 0, minute = 0;
    if (text)
        std::sscanf(text, "%d:%d", &hour, &minute);
    // Keep the arithmetic of the calendar conversion in range.
    hour = hour < -100000 ? -100000 : hour > 100000 ? 100000 : hour;
    minute = minute < -100000 ? -100000 : minute > 100000 ? 100000 : minute;
    return TimeOfDay(hour, minute);
}

// An item kind without tags of its own takes nothing, so ReadBuffer goes on to test the key as the
// start of a new item.
bool ManifestItem::HandleTag(const char*, const char*) { return false; }

// False means the key is not one of this item's tags. ReadBuffer then tries it as the start of a
// new item and fails the manifest if it is not that either. The other item kinds below keep the
// same contract.
bool TransportItem::HandleTag(const char* key, const char* value)
{
    if (KeyIs(key, "md5size"))
        md5Size = ParseInt(value);
    else if (KeyIs(key, "splitsize"))
        splitSize = ParseInt(value);
    else
        return false;
    return true;
}

// The version is stored as text and converted on each call; an empty or non-numeric one counts as
// 0.
int FileItem::GetItemVersion() const { return ParseInt(fileVersion.c_str()); }

// Repeated validserver lines add up, while a repeat of another tag overwrites the earlier value. A
// file that names no valid server leaves the list empty, which GetRandomServerLocation takes as
// leave to use any server. The transportitem tag stores only an identifier and does not set the
// transport pointer.
bool FileItem::HandleTag(const char* key, const char* value)
{
    if (KeyIs(key, "name"))
        name = value;
    else if (KeyIs(key, "size"))
        size = ParseDecimal(value);
    else if (KeyIs(key, "fileversion"))
        fileVersion = value;
    else if (KeyIs(key, "flags"))
        flags = ParseInt(value);
    else if (KeyIs(key, "path"))
        path = value;
    else if (KeyIs(key, "transportitem"))
        transportId = value;
    else if (KeyIs(key, "validserver"))
        validServers.emplace_back(value);
    else
        return false;
    return true;
}

// The timeslotid lines only collect identifiers. The usage table that GetUsage reads is filled
// through InsertTimeslot, not here.
bool ServerItem::HandleTag(const char* key, const char* value)
{
    if (KeyIs(key, "location"))
        location = value;
    else if (KeyIs(key, "timeslotid"))
        timeslotIds.emplace_back(value);
    else if (KeyIs(key, "maxretry"))
        maxRetry = ParseInt(value);
    else if (KeyIs(key, "candeactivate"))
        canDeactivate = ParseInt(value);
    else
        return false;
    return true;
}

bool ServerPathItem::HandleTag(const char* key, const char* value)
{
    if (!KeyIs(key, "path"))
        return false;
    path = value;
    return true;
}

bool ParameterItem::HandleTag(const char* key, const char* v)
{
    if (!KeyIs(key, "value"))
        return false;
    value = v;
    return true;
}

// Both times become timestamps on the fixed day of TimeOfDay, the same scale as the clock reading
// that GetRandomServerLocation passes to GetUsage.
bool TimeslotItem::HandleTag(const char* key, const char* value)
{
    if (KeyIs(key, "starttime"))
        startTime = ParseTimeOfDay(value);
    else if (KeyIs(key, "endtime"))
        endTime = ParseTimeOfDay(value);
    else if (KeyIs(key, "usage"))
        usage = ParseInt(value);
    else
        return false;
    return true;
}

// Returns the usage of the last slot that starts at or before time, which needs usageSlots sorted
// by start. With 00:00=100 and 08:00=30, the time 07:59 gives 100 and 08:00 gives 30. A
// deactivated server, or a time before the first slot, gives 0 and so drops out of the server
// draw.
int ServerItem::GetUsage(long long time) const
{
    if (!active)
        return 0;
    int usage = 0;
    for (const UsageSlot& s : usageSlots) {
        if (s.start > time)
            break;
        usage = s.usage;
    }
    return usage;
}

// Equal start and end mean the whole day, so one slot replaces the table. A start later than the
// end runs past midnight and is entered as two pieces: 22:00 to 06:00 becomes 00:00 to 06:00 and
// 22:00 to the end of the day. Where slots overlap, the one inserted last wins.
void ServerItem::InsertTimeslot(long long start, long long end, int usage)
{
    long long midnight = TimeOfDay(0, 0);
    if (start == end) {
        usageSlots.clear();
        InsertUsageSlot({midnight, usage}, 0);
    } else if (start > end) {
        InsertUsageSlot({midnight, usage}, end);
        InsertUsageSlot({start, usage}, 0);
    } else {
        InsertUsageSlot({start, usage}, end);
    }
}

// S holds from its start to end (0: to midnight). After end, the usage that was
// in force at end before the insertion continues.
void ServerItem::InsertUsageSlot(UsageSlot slot, long long end)
{
    std::size_t i = 0;
    // Used for the continuation when no slot starts earlier: on an empty table, 08:00 to 12:00 at
    // 30 gives 08:00=30 and 12:00=100.
    int before = 100;
    while (i < usageSlots.size() && usageSlots[i].start < slot.start)
        before = usageSlots[i++].usage;
    // Goes in ahead of a slot with the same start. That older slot then lies inside the new one
    // and is erased below, which keeps the starts sorted and unique.
    usageSlots.insert(usageSlots.begin() + static_cast<long>(i), slot);
    std::size_t next = i + 1;
    if (end == 0) {
        usageSlots.erase(usageSlots.begin() + static_cast<long>(next), usageSlots.end());
        return;
    }
    // Slots that start within S hand their usage on to the continuation.
    int after = before;
    // With 00:00=100 and 10:00=50, inserting 08:00 to 12:00 at 30 erases the 10:00 slot, keeps its
    // 50 in after, and ends as 00:00=100, 08:00=30, 12:00=50. A slot that starts exactly at end is
    // erased too and comes back with the same usage.
    while (next < usageSlots.size() && usageSlots[next].start <= end) {
        after = usageSlots[next].usage;
        usageSlots.erase(usageSlots.begin() + static_cast<long>(next));
    }
    usageSlots.insert(usageSlots.begin() + static_cast<long>(next), UsageSlot{end, after});
}

} // namespace Manifests

} // namespace Corvenal::Streaming

namespace System_Streaming {

// Accepts only a relative name whose components are all non-empty and neither "." nor "..". Both
// slashes separate, whatever the platform. So "a/b.txt" passes, while "a//b", "a/", "./a", "c:x"
// and "a/../b" are refused, the last even though it would stay inside the folder.
bool IsConfinedName(const char* name)
{
    if (!name || !*name || name[0] == '/' || name[0] == '\\')
        return false;
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        return false;
    const char* p = name;
    for (;;) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\')
            ++end;
        std::size_t n = static_cast<std::size_t>(end - p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (!*end)
            return true;
        p = end + 1;
    }
}

// The download of a manifest over HTTP; synchronous.
class HttpCallback : public Corvenal::URL::DownloadCallback {
public:
    HttpCallback() { body.reserve(1024); }
    ~HttpCallback() override { Corvenal::Lock::EventDestroy(event); }

    bool WantData() override { return true; }
    bool ShouldBlock() override { return true; }
    unsigned GetTimeout() override { return timeout; }
    // The size is checked before appending, so the body never grows past k_maxManifestBodyBytes
    // and a refused piece leaves nothing behind. An empty piece is accepted and ignored.
    bool ReceivedData(const void* data, int length) override
    {
        if (length < 1)
            return true;
        if (body.size() + static_cast<std::size_t>(length) > k_maxManifestBodyBytes)
            return false;
        body.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
        received += length;
        return true;
    }
    // The status must be stored before the event is set, because ReadIndirectFile reads it as soon
    // as its wait ends.
    void Completed(Status s) override
    {
        status = s;
        Corvenal::Lock::EventSet(event);
    }
    virtual void SetTimeOutValue(unsigned ms) { timeout = ms; }
    // Without this a second attempt would append to the remains of the first. The status stays,
    // since ReadIndirectFile still tests it for a timeout after the reset.
    void ResetForTransfer()
    {
        body.clear();
        received = 0;
    }

    Corvenal::string body;
    int32_t received = 0;
    int32_t status = 0;
    unsigned timeout = 15000;
    Corvenal::Lock::REvent event;
};

} // namespace System_Streaming

namespace Corvenal::Streaming {

bool ManifestInfo::ReadManifestFile(const char* path)
{
    if (IsHttp(path))
        return ReadIndirectFile(path);
    return ReadDirectFile(path);
}

bool ManifestInfo::ReadDirectFile(const char* path)
{
    void* data = nullptr;
    unsigned size = 0;
    if (!System_File::LoadFile(path, &data, &size, 0)) {
        Push(0, "Manifests::ReadDirectFile - LoadFile failed", Err::k_categoryStreaming);
        return false;
    }
    // The size test must come before the cast: a length that turned negative would look like empty
    // text to ReadBuffer, which accepts that as a valid manifest.
    bool ok = size <= INT_MAX && ReadDirectFileFromBuffer(static_cast<const char*>(data), static_cast<int>(size));
    System_File::UnloadFile(data);
    if (!ok)
        Push(0, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed", Err::k_categoryStreaming);
    return ok;
}

// Makes at most two attempts, each a download, a wait for its end and a digest check, and parses
// only a body that passed them. Failed attempts leave their own error records, and one more is
// added when both have failed.
bool ManifestInfo::ReadIndirectFile(const char* url)
{
    System_Streaming::HttpCallback cb;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        if (Corvenal::URL::DownloadURL(url, &cb)) {
            Corvenal::Lock::EventWaitForever(cb.event);
            if (cb.status != 0) {
                char text[1200];
                Corvenal::String::Format(text, sizeof text, "%s - HTTP Download failed for %s. Error Code: %d",
                                         "ReadIndirectFile", url, cb.status);
                Push(cb.status, text, Err::k_categoryHttp);
            } else if (ValidateMD5(url, cb.body.data(), static_cast<int>(cb.body.size()))) {
                ok = true;
                break;
            } else {
                char text[1200];
                Corvenal::String::Format(text, sizeof text, "%s - MD5 validation failed for %s", "ReadIndirectFile",
                                         url);
                Push(0, text, Err::k_categoryStreaming);
                cb.status = 0;
            }
        }
        cb.ResetForTransfer();
        // Only a timeout changes the next attempt, by doubling the limit from 15000 to 30000.
        if (cb.status == Corvenal::URL::DownloadCallback::STATUS_TIMEOUT)
            cb.SetTimeOutValue(cb.timeout * 2);
    }
    if (!ok) {
        char text[1200];
        if (cb.status != 0)
            Corvenal::String::Format(text, sizeof text, "FileManifest::ReadIndirectFile - DownloadURL failed - %s", url);
        else
            Corvenal::String::Copy(text, "FileManifest::ReadIndirectFile - DownloadURL failed with no error", sizeof text);
        Push(cb.status, text, Err::k_categoryStreaming);
        return false;
    }
    // What came over the network may not name disk paths, at any depth below.
    bool wasRemote = m_remote;
    // Held only during the parse, then put back to its former value and not simply to false: this
    // call may itself serve an include in network text, whose remaining lines must stay
    // restricted.
    m_remote = true;
    bool parsed = ReadDirectFileFromBuffer(cb.body.data(), static_cast<int>(cb.body.size()));
    m_remote = wasRemote;
    return parsed;
}

// The expected digest comes from the address itself: the text after the last dash in its last path
// component. When there is no dash, or fewer than 32 characters follow it, a warning is recorded
// and the result is true, so a manifest without a digest in its name still loads.
bool ManifestInfo::ValidateMD5(const char* url, const void* data, int length)
{
    const char* name = url;
    for (const char* p = url; p && *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    const char* dash = name ? std::strrchr(name, '-') : nullptr;
    if (!dash || std::strlen(dash + 1) < 32) {
        char text[1200];
        Corvenal::String::Format(text, sizeof text, "%s - Warning, failed to find MD5 from %s", "ValidateMD5",
                                 url ? url : "");
        Push(0, text, Err::k_categoryStreaming);
        return true;
    }
    Corvenal::Util::Digest<16> expected{};
    expected = dash + 1;
    Corvenal::Util::Digest<16> actual =
        Corvenal::Util::Hash128(data, length > 0 ? static_cast<uint32_t>(length) : 0u);
    return actual == expected;
}

// Both ways of reading a manifest pass through here, so the counter sees each level of nesting. A
// manifest that includes itself therefore stops at k_maxIncludeDepth instead of recursing without
// end. The count is taken back on failure as well.
bool ManifestInfo::ReadDirectFileFromBuffer(const char* text, int length)
{
    if (m_depth >= k_maxIncludeDepth) {
        Push(0, "ManifestInfo::ReadDirectFileFromBuffer - manifests nest too deep", Err::k_categoryStreaming);
        return false;
    }
    ++m_depth;
    bool ok = ReadBuffer(text, length);
    --m_depth;
    return ok;
}

// Reads one key=value pair per line; a line either belongs to the item opened last or opens a new
// one. A failure stops at that line, but the items read before it stay in the tables.
bool ManifestInfo::ReadBuffer(const char* text, int length)
{
    auto fail = [](const char* what) {
        Push(0, what, Err::k_categoryStreaming);
        return false;
    };
    // The text ends at the given length or at the first zero byte, whichever comes first. Null
    // text skips the loop and counts as an empty, valid manifest.
    const char* end = text ? text + (length > 0 ? length : 0) : nullptr;
    if (text) {
        const char* zero = static_cast<const char*>(std::memchr(text, 0, static_cast<std::size_t>(end - text)));
        if (zero)
            end = zero;
    }
    // The tables own the items and this is only a borrowed pointer. It survives an include that
    // redefines the same item, because Replace moves the old one to m_retired instead of freeing
    // it.
    ManifestItem* current = nullptr;
    const char* p = text;
    auto trim = [](const char* b, const char* e) {
        while (b < e && (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n'))
            ++b;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n'))
            --e;
        return Corvenal::string(b, e);
    };
    while (p && p < end) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n')
            ++lineEnd;
        const char* next = lineEnd;
        while (next < end && (*next == '\r' || *next == '\n'))
            ++next;
        Corvenal::string line = trim(p, lineEnd);
        p = next;
        if (line.empty())
            continue;
        std::size_t firstEq = line.find('=');
        if (firstEq == Corvenal::string::npos)
            return fail("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
        // The key ends at the first '=' and the value starts after the last one, so "a=b=c" gives
        // key "a" and value "c".
        std::size_t lastEq = line.rfind('=');
        Corvenal::string key = trim(line.data(), line.data() + firstEq);
        Corvenal::string value = trim(line.data() + lastEq + 1, line.data() + line.size());
        const char* k = key.c_str();
        const char* v = value.c_str();

        // This tag and the two include tags are tested before the open item sees the line, so they
        // work anywhere in the text. Version 1 is refused at once.
        if (KeyIs(k, "version")) {
            m_version = Manifests::ParseInt(v);
            if (m_version == 1)
                return false;
            continue;
        }
        // The include is read right here into the same tables, so its items replace those with the
        // same identifier above this line and are replaced by those below it.
        if (KeyIs(k, "manifest")) {
            // Text from the network may include only other network addresses.
            if ((m_remote && !IsHttp(v)) || !ReadManifestFile(v))
                return fail("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
            continue;
        }
        // The prefix is drawn from the servers read so far. If none of them has usage at this hour
        // the draw returns an empty string, and value alone is the path.
        if (KeyIs(k, "manifest_partial")) {
            Corvenal::string where = GetRandomServerLocation({}) + value;
            if ((m_remote && !IsHttp(where.c_str())) || !ReadManifestFile(where.c_str()))
                return fail("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
            continue;
        }
        // The open item is asked first, and a key it doesn't know may open the next one. That is
        // how an item ends without a closing tag.
        if (current && current->HandleTag(k, v))
            continue;

        if (KeyIs(k, "file")) {
            if (m_remote && !System_Streaming::IsConfinedName(v))
                return fail("ManifestInfo::ReadDirectFileFromBuffer - file name leaves the work folder");
            // Without a key (a path too long to make absolute) every such
            // file would share the empty one.
            Corvenal::string key = System_File::GetInode(value);
            if (key.empty())
                return fail("ManifestInfo::ReadDirectFileFromBuffer - file name has no local path");
            auto item = std::make_unique<FileItem>();
            item->identifier = value;
            item->localPath = System_File::GetLocalPath(value);
            // Files are filed under the result of GetInode and not under their identifier, which
            // is why GetFileItemById has to search the whole table.
            current = Replace(m_files, key, std::move(item));
        } else if (KeyIs(k, "server")) {
            auto item = std::make_unique<ServerItem>();
            item->identifier = value;
            // Kept so that GetRandomServerLocation can tell its caller whether the chosen location
            // was defined by a manifest from disk.
            item->fromRemote = m_remote;
            current = Replace(m_servers, value, std::move(item));
        } else if (KeyIs(k, "serverpath")) {
            auto item = std::make_unique<ServerPathItem>();
            item->identifier = value;
            current = Replace(m_serverPaths, value, std::move(item));
        } else if (KeyIs(k, "timeslot")) {
            auto item = std::make_unique<TimeslotItem>();
            item->identifier = value;
            current = Replace(m_timeslots, value, std::move(item));
        } else if (KeyIs(k, "transport")) {
            auto item = std::make_unique<TransportItem>();
            item->identifier = value;
            current = Replace(m_transports, value, std::move(item));
        } else if (KeyIs(k, "parameter")) {
            auto item = std::make_unique<ParameterItem>();
            item->identifier = value;
            current = Replace(m_parameters, value, std::move(item));
        } else {
            return fail("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
        }
    }
    return true;
}

} // namespace Corvenal::Streaming
