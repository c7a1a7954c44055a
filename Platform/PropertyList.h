// XML property lists: the dictionaries of bundle Info.plist files and of the
// argument hand-over file. Only a top-level dictionary of scalar values is
// kept; nested dictionaries and arrays are parsed and skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Platform {

struct PlistValue {
    enum Kind { String, Integer, Boolean, Real, Other };
    Kind kind = String;
    std::string text;      // the element's character data (for every kind)
    long long integer = 0; // Integer and Boolean (1/0)
};

using PlistDict = std::map<std::string, PlistValue>;
using StringDict = std::map<std::string, std::string>;

// Parsing refuses inputs above this size and any entity declaration.
constexpr std::size_t k_maxPlistBytes = 1u << 20;

bool ParsePlist(const char* data, std::size_t size, PlistDict& out);
bool ReadPlistFile(const std::string& path, PlistDict& out);

// A dictionary of strings as an XML property list.
std::string FormatStringPlist(const StringDict& dict);

// Writes the text to a temporary name in the same folder and renames it over
// path; the file is created with the given mode and never through a link.
bool WriteFileAtomic(const std::string& path, const std::string& content, unsigned mode = 0644);

// Reads a whole regular file of at most maxBytes, not following a final link
// when noFollow is set.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes, bool noFollow = false);

} // namespace Platform
