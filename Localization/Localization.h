// The texts the setup window shows, in sixteen locales, keyed by short text
// keys. A missing key reads as "{Key}".
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Bootstrapper::Localization {

// Four-character language codes, first letter most significant.
constexpr uint32_t LanguageCode(const char (&c)[5])
{
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
           uint32_t(uint8_t(c[3]));
}
constexpr uint32_t k_enUS = LanguageCode("enUS");

// The built-in texts: one entry per key, each the key followed by its sixteen
// terminated texts in the order enUS, csCZ, deDE, esES, esMX, frFR, itIT, jaJP,
// koKR, plPL, ptBR, ptPT, ruRU, trTR, zhCN, zhTW. An empty key ends the list.
extern const char* const s_StringData[];
constexpr int k_localeCount = 16;

class LocalizationTable {
public:
    LocalizationTable();
    ~LocalizationTable();
    LocalizationTable(const LocalizationTable&) = delete;
    LocalizationTable& operator=(const LocalizationTable&) = delete;

    // The system's preferred language (enUS when it has no table).
    void SetDefaultTable();
    // English first; then the table a known name selects ("French", "frFR",
    // "fr_FR", ...; case-insensitive). Unknown names and null leave English.
    void SetActiveTable(const char* name);
    std::string GetUIString(const std::string& key) const;
    uint32_t GetActiveLanguageCode() const { return m_activeCode; }

private:
    using Table = std::map<std::string, std::string>;
    void Activate(uint32_t code);

    // enUS, deDE, csCZ, esES, esMX, frFR, itIT, jaJP, koKR, ruRU, trTR, plPL, ptBR, ptPT, zhCN, zhTW.
    Table m_tables[k_localeCount];
    const Table* m_active;
    uint32_t m_activeCode;
};

extern LocalizationTable s_localizationTable;

void SetDefaultTable();
void SetActiveTable(const char* name);
std::string GetUIString(const std::string& key);
uint32_t GetActiveLanguageCode();

// The system's language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG: the first
// of the user's languages that has a table decides; enUS when none has.
uint32_t GetSystemLocale();

// With German active, every '.' becomes ','; otherwise the text unchanged.
std::string FormatPeriodsToCommas(const std::string& text);
// The key's text used as a format (1024 bytes at most).
std::string Format(const char* key, ...);
// "1 Hour 1 Minute 1 Seconds" style, with the unit texts of the tables.
std::string TimeToString(unsigned seconds);
// The byte count in the largest fitting unit, three significant digits.
std::string FormatBytes(long long bytes, bool dashForZero);
// The number part of FormatBytes: "%.2f" shortened to three significant digits.
std::string ThreeSignificantDigits(double value);

} // namespace Bootstrapper::Localization
