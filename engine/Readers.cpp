/*
 * Turns the agent's JSON text into typed results. parseJSON limits size and nesting and accepts
 * only an object; the Handle functions take such an object with the HTTP status, make their result
 * in the message through CreateCommandResult and fill it with the lenient lookups such as Number
 * and String. Because the result is made first, a reader that returns false or throws still leaves
 * one in the message. ReadLaunchAnswer differs: it parses the text itself and fills a result the
 * caller already has.
 */
#include "engine/Readers.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/detail/input/json_sax.hpp>

namespace Kestrel {

namespace {

// Finds a key by its exact case. A non-object or a missing key gives a static null, so the
// reference is valid either way and the typed lookups need a single type test. A found value lives
// only as long as the object it is in.
const Json& Member(const Json& object, const char* key)
{
    static const Json k_null;
    if (!object.is_object())
        return k_null;
    auto it = object.find(key);
    return it == object.end() ? k_null : *it;
}

// Integers and fractions both come out as double, which lets the readers compare ranges before
// anything is truncated. A number in quotes gives 0.
double Number(const Json& object, const char* key)
{
    const Json& v = Member(object, key);
    return v.is_number() ? v.get<double>() : 0.0;
}

// The type is tested first because get<bool> throws on any other type; 1 and "true" therefore read
// as false.
bool Bool(const Json& object, const char* key)
{
    const Json& v = Member(object, key);
    return v.is_boolean() && v.get<bool>();
}

std::string String(const Json& object, const char* key)
{
    const Json& v = Member(object, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The fallback is static because callers loop over the returned object's items(): a temporary
// could be gone before the loop ran.
const Json& ObjectOf(const Json& object, const char* key)
{
    static const Json k_empty = Json::object();
    const Json& v = Member(object, key);
    return v.is_object() ? v : k_empty;
}

const Json& ArrayOf(const Json& object, const char* key)
{
    static const Json k_empty = Json::array();
    const Json& v = Member(object, key);
    return v.is_array() ? v : k_empty;
}

// Compares the first 12 characters, the length of the prefix: "/gamesession/1" matches, a shorter
// text does not.
bool StartsWithGameSession(const std::string& conflict) { return conflict.compare(0, 12, "/gamesession") == 0; }

template <class I>
I Truncate(double value)
{
    // NaN would fail both comparisons below and reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // As a double, the int64_t maximum rounds up to 2^63, which no longer fits the type; >= keeps
    // that value from the cast.
    if (value >= double(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    if (value <= double(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    return static_cast<I>(value);
}

// Line and offset of a byte position, both counted from 1.
void LineAndOffset(const std::string& text, size_t byte, size_t& line, size_t& offset)
{
    line = 1;
    size_t lineStart = 0;
    size_t end = std::min(byte ? byte - 1 : 0, text.size());
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    offset = end - lineStart + 1;
}

// Builds the value as the library's own parser does, but gives up on a
// nesting deeper than k_maxJsonDepth: copies, dumps and comparisons of a
// value recurse, and a hostile answer must not take the stack with them.
class BoundedDomParser {
public:
    // The inner parser keeps its default of throwing on a syntax error. parseJSON relies on that:
    // a plain false from sax_parse can then only mean the depth limit.
    explicit BoundedDomParser(Json& result) : m_dom(result) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool v) { return m_dom.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return m_dom.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return m_dom.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return m_dom.number_float(v, s); }
    bool string(Json::string_t& v) { return m_dom.string(v); }
    bool binary(Json::binary_t& v) { return m_dom.binary(v); }
    bool key(Json::string_t& v) { return m_dom.key(v); }
    // Enter runs first, so a bracket beyond the limit does not reach the inner parser; the false
    // ends the parse.
    bool start_object(std::size_t n) { return Enter() && m_dom.start_object(n); }
    bool end_object()
    {
        // Objects and arrays share one counter, so each end must take back the step its start
        // made, or siblings would add up like nesting.
        --m_depth;
        return m_dom.end_object();
    }
    bool start_array(std::size_t n) { return Enter() && m_dom.start_array(n); }
    bool end_array()
    {
        --m_depth;
        return m_dom.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e)
    {
        return m_dom.parse_error(position, token, e);
    }

private:
    // The outermost bracket is level 1, so level 512 still passes and level 513 stops the parse.
    // FirstTooDeep must count the same way to name the right bracket.
    bool Enter() { return ++m_depth <= k_maxJsonDepth; }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    size_t m_depth = 0;
};

// Where the first bracket beyond the limit opens: only for the error text.
size_t FirstTooDeep(const std::string& text)
{
    size_t depth = 0;
    // Brackets inside a string do not nest, so strings are skipped; the escape flag keeps \" from
    // ending one early.
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > k_maxJsonDepth)
                return i;
        } else if ((c == ']' || c == '}') && depth) {
            --depth;
        }
    }
    return text.size();
}

} // namespace

int32_t TruncateToInt32(double value) { return Truncate<int32_t>(value); }
int64_t TruncateToInt64(double value) { return Truncate<int64_t>(value); }

bool parseJSON(const std::string& text, Json& object)
{
    // Tested before any parsing, so an oversized answer costs no memory for a tree. A text of
    // exactly 4194304 bytes still passes.
    if (text.size() > k_maxJsonAnswer) {
        std::printf("Caught json::Exception: answer of %zu bytes is too large\n\n", text.size());
        return false;
    }
    try {
        // Parsing fills a local value that is moved out only on success, so the caller's object is
        // unchanged after a failure.
        Json parsed;
        BoundedDomParser sax(parsed);
        if (!Json::sax_parse(text, &sax)) {
            // Other failures throw; a stop of our own is the nesting.
            size_t line, offset;
            // FirstTooDeep returns an index from 0 while LineAndOffset takes a byte from 1, hence
            // the + 1.
            LineAndOffset(text, FirstTooDeep(text) + 1, line, offset);
            std::printf("Caught json::ParseException: nesting deeper than %zu levels, Line/offset: %zu/%zu\n\n",
                        k_maxJsonDepth, line, offset);
            return false;
        }
        // Without this test an answer such as [1] would reach the readers and look like an object
        // with every member missing.
        if (!parsed.is_object()) {
            std::printf("Caught json::ParseException: the answer is not an object, Line/offset: 1/1\n\n");
            return false;
        }
        object = std::move(parsed);
        return true;
    } catch (const Json::parse_error& e) {
        size_t line, offset;
        LineAndOffset(text, e.byte, line, offset);
        // A token that cannot be read is a scan error; a readable token in the
        // wrong place is a parse error.
        bool scan = std::string(e.what()).find("invalid") != std::string::npos;
        std::printf("Caught json::%s: %s, Line/offset: %zu/%zu\n\n", scan ? "ScanException" : "ParseException",
                    e.what(), line, offset);
    } catch (const Json::exception& e) {
        std::printf("Caught json::Exception: %s\n\n", e.what());
    }
    return false;
}

bool IsElementType(const Json& value, ElementType type)
{
    switch (type) {
    case ElementType::Object: return value.is_object();
    case ElementType::String: return value.is_string();
    case ElementType::Number: return value.is_number();
    }
    return false;
}

// A 404 still makes a result and returns true, but its authorization code is not set from the
// body.
bool HandleAgentRunning(const Json& object, const Command& command, Message& message, long status)
{
    auto* result = CreateCommandResult<AgentPresentResult>(command, message);
    if (status != 404)
        result->SetAuthorizationCode(String(object, "authorization"));
    return true;
}

bool HandleAgentStatus(const Json& object, const Command& command, Message& message, long status)
{
    auto* result = CreateCommandResult<AgentStatusResult>(command, message);
    if (status != 404) {
        result->SetAuthorizationCode(String(object, "authorization"));
        result->progress = Number(object, "progress");
        result->state = TruncateToInt32(Number(object, "state"));
    }
    return true;
}

// Here 404 is an answer, not a failure: the result keeps its defaults, not present, version 0 and
// no location. With any other status the game counts as present, whatever members the body has.
bool HandleGamePresent(const Json& object, const Command& command, Message& message, long status)
{
    auto* result = CreateCommandResult<GamePresentResult>(command, message);
    if (status == 404)
        return true;
    result->SetPresent(true);
    result->SetCurrentVersion(TruncateToInt32(Number(object, "current_version")));
    result->SetLocation(String(object, "install_dir"));
    return true;
}

// A game counts as running only when the status is 409 and the conflict points to a game session.
// The error code is stored for every status.
bool HandleUpdate(const Json& object, const Command& command, Message& message, long status)
{
    auto* result = CreateCommandResult<UpdateResult>(command, message);
    double error = Number(object, "error");
    std::string conflict = String(object, "conflict_uri");
    if (status == 409 && StartsWithGameSession(conflict))
        result->SetRunning(true);
    result->SetErrorCode(TruncateToInt32(error));
    return true;
}

bool HandleOptions(const Json& object, const Command& command, Message& message, long)
{
    auto* result = CreateCommandResult<GetOptionsResult>(command, message);
    result->SetP2PEnabled(Bool(object, "p2penabled"));
    result->SetIgnoreSpeedTest(Bool(object, "ignorespeedtest"));
    result->SetBackFillWhilePlaying(Bool(object, "backfillwhileplaying"));
    result->SetBackFillAfterQuitting(Bool(object, "backfillafterquitting"));
    return true;
}

bool HandleCheckKestrelUpdate(const Json& object, const Command& command, Message& message, long)
{
    auto* result = CreateCommandResult<CheckKestrelUpdateResult>(command, message);
    result->SetUpdate(Bool(object, "update"));
    return true;
}

bool HandleInstall(const Json& object, const Command& command, Message& message, long status)
{
    auto* result = CreateCommandResult<InstallResult>(command, message);
    // Leaves the new result in the message with its defaults, so valid stays false and the form is
    // not read.
    if (status >= 400 && status <= 999)
        return false;
    // Names in the form match in any case, unlike those Member looks up. If two names differ only
    // in case, the later one in the answer overwrites the earlier.
    for (const auto& [name, group] : ObjectOf(object, "form").items()) {
        if (!IsElementType(group, ElementType::Object))
            continue;
        if (strcasecmp(name.c_str(), "game_dir") == 0) {
            for (const auto& [key, value] : group.items()) {
                // A member of the wrong type is skipped, which leaves its field at the default
                // instead of throwing.
                if (!IsElementType(value, ElementType::Number))
                    continue;
                if (strcasecmp(key.c_str(), "required_space") == 0)
                    result->SetRequiredSpace(TruncateToInt64(value.get<double>()));
                else if (strcasecmp(key.c_str(), "error") == 0)
                    result->SetErrorCode(TruncateToInt32(value.get<double>()));
            }
        } else if (strcasecmp(name.c_str(), "authentication_key") == 0) {
            for (const auto& [key, value] : group.items()) {
                if (!IsElementType(value, ElementType::String))
                    continue;
                if (strcasecmp(key.c_str(), "url") == 0)
                    result->SetAuthenticationURL(value.get<std::string>());
                else if (strcasecmp(key.c_str(), "authentication_key") == 0)
                    result->SetAuthenticationKey(value.get<std::string>());
            }
        }
    }
    // A 200 fills the same fields and returns true as well, but only 202 makes the result valid.
    result->SetValid(status == 202);
    return true;
}

bool HandleUpdateStatus(const Json& object, const Command& command, Message& message, long)
{
    auto* result = CreateCommandResult<UpdateProgressResult>(command, message);
    double state = Number(object, "state");
    double progress = Number(object, "progress");
    double size = Number(object, "size");
    double baseBytes = Number(object, "base_bytes");
    double error = Number(object, "error");
    bool playable = Bool(object, "playable");
    std::vector<double> thresholds;
    // Runs before the first setter, so a threshold that is not a number throws while the result
    // still has its defaults. Percent becomes a fraction: 40 is kept as 0.4.
    for (const Json& t : ArrayOf(object, "thresholds")) {
        if (!t.is_number())
            throw JsonError("Bad cast");
        thresholds.push_back(t.get<double>() / 100);
    }
    std::string errorMessage = String(object, "error_message");

    result->SetState(TruncateToInt32(state));
    result->SetProgress(progress / 100);
    // Compares the percent as sent, not the fraction stored above; either 100 or state 1004 is
    // enough.
    result->SetDone(progress == 100 || state == 1004);
    result->SetPlayable(playable);
    result->SetSize(TruncateToInt64(size));
    result->SetBaseBytes(TruncateToInt64(baseBytes));
    result->SetThresholds(thresholds);
    result->SetErrorCode(TruncateToInt32(error));
    result->SetText(errorMessage);
    // Requirements are taken only with error 907. A value that is not a string keeps its key, with
    // an empty text.
    if (error == 907) {
        for (const auto& [key, value] : ObjectOf(object, "system_requirements").items())
            result->AddSystemRequirement(key, value.is_string() ? value.get<std::string>() : std::string());
    }
    // The flag follows the state, not the error member: 404 and 1250 set it, 1000 and 1300 do not.
    result->SetError((state >= 400 && state < 1000) || (state >= 1200 && state < 1300));
    return true;
}

bool HandleKestrelUpdateStatus(const Json& object, const Command& command, Message& message, long)
{
    auto* result = CreateCommandResult<KestrelUpdateProgressResult>(command, message);
    double state = Number(object, "state");
    double error = Number(object, "error");
    double progress = Number(object, "progress");
    bool critical = Bool(object, "critical_update");
    // Returns before state, progress and the critical flag are set, so these stay StateUnknown, 0
    // and false beside the error code.
    if (state >= 1200 && state < 1300) {
        result->SetError(true);
        result->SetErrorCode(TruncateToInt32(error));
        return true;
    }
    // Also returns early, but without the error flag: callers see StateImpeded and the error code.
    if (state == 1100) {
        result->SetState(KestrelUpdateProgressResult::StateImpeded);
        result->SetErrorCode(TruncateToInt32(error));
        return true;
    }
    // A number not listed here, such as 1002, leaves StateUnknown, yet done, critical and progress
    // are still set below.
    if (state == 1004)
        result->SetState(KestrelUpdateProgressResult::StateDone);
    else if (state == 1003)
        result->SetState(KestrelUpdateProgressResult::StateApplying);
    else if (state == 1001)
        result->SetState(KestrelUpdateProgressResult::StateUpdating);
    else if (state == 1007)
        result->SetState(KestrelUpdateProgressResult::StateWaiting);
    result->SetDone(state == 1004);
    result->SetCritical(critical);
    result->SetProgress(progress);
    return true;
}

bool ReadLaunchAnswer(const std::string& text, LaunchResult& result, long status)
{
    Json object;
    if (!parseJSON(text, object))
        return true;
    std::string conflict = String(object, "conflict_uri");
    // Stored for every status; a 409 that names a game session then replaces it with 409, while
    // another conflict keeps it and puts the URI in the text.
    result.SetErrorCode(TruncateToInt32(Number(object, "error")));
    if (status >= 200 && status <= 299) {
        result.SetLaunched(true);
    } else if (status == 409) {
        if (StartsWithGameSession(conflict))
            result.SetErrorCode(409);
        else
            result.SetText(conflict);
    }
    return true;
}

} // namespace Kestrel
