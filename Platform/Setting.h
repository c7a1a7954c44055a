// Bounds that tests may shorten through the environment.
#pragma once

#include <cstdlib>

namespace Platform {

// The whole number the environment variable name holds when it is positive
// and no larger than fallback, else fallback: a setting may shorten a bound,
// never lengthen it.
inline long ShortenedSetting(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == 0 && value >= 1 && value <= fallback ? value : fallback;
}

} // namespace Platform
