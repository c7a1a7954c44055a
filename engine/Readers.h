// The agent's JSON answers read into results. Each reader makes its result
// in the message first and then fills it; a missing or mistyped member reads
// as 0, false, "", {} or [].
#pragma once

#include "engine/Message.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace Kestrel {

using Json = nlohmann::ordered_json;

// A strict read of a value of the wrong type ("Bad cast").
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Answers beyond this size are not parsed.
constexpr size_t k_maxJsonAnswer = 4u << 20;
// Objects and arrays nested deeper than this are a parse error.
constexpr size_t k_maxJsonDepth = 512;

// The whole text as one JSON object. On failure prints the reason to
// standard output and returns false; a top level other than an object fails.
bool parseJSON(const std::string& text, Json& object);

// The kinds IsElementType tells apart.
enum class ElementType { Object, String, Number };
bool IsElementType(const Json& value, ElementType type);

using Reader = bool (*)(const Json& object, const Command& command, Message& message, long status);

bool HandleAgentRunning(const Json& object, const Command& command, Message& message, long status);
bool HandleAgentStatus(const Json& object, const Command& command, Message& message, long status);
bool HandleGamePresent(const Json& object, const Command& command, Message& message, long status);
bool HandleUpdate(const Json& object, const Command& command, Message& message, long status);
bool HandleOptions(const Json& object, const Command& command, Message& message, long status);
bool HandleCheckKestrelUpdate(const Json& object, const Command& command, Message& message, long status);
bool HandleInstall(const Json& object, const Command& command, Message& message, long status);
bool HandleUpdateStatus(const Json& object, const Command& command, Message& message, long status);
bool HandleKestrelUpdateStatus(const Json& object, const Command& command, Message& message, long status);

// The launch answer into a result made before sending; true also when the
// text does not parse (the result then stays as it was).
bool ReadLaunchAnswer(const std::string& text, LaunchResult& result, long status);

// Number to integer by truncation toward zero, saturating at the type's
// limits; NaN gives 0.
int32_t TruncateToInt32(double value);
int64_t TruncateToInt64(double value);

} // namespace Kestrel
