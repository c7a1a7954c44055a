/*
 * Keeps one map of keys to texts per locale and answers lookups from whichever map is active. The
 * constructor of the single global table picks the user's language from the environment, then
 * splits the built-in block into the maps, so callers need no set-up call. The formatters for
 * times and byte counts fetch their unit texts through the same lookup, so switching the table
 * changes their output too. The active table is plain shared state without a lock, so a switch
 * must not run alongside lookups on another thread.
 */
#include "Localization/Localization.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvenal/String.h"
#include "Corvenal/Using.h"
#include "Shared/Numeric/Numeric.h"

namespace Bootstrapper::Localization {

namespace {

// The order of the maps.
constexpr uint32_t k_mapOrder[k_localeCount] = {
    LanguageCode("enUS"), LanguageCode("deDE"), LanguageCode("csCZ"), LanguageCode("esES"),
    LanguageCode("esMX"), LanguageCode("frFR"), LanguageCode("itIT"), LanguageCode("jaJP"),
    LanguageCode("koKR"), LanguageCode("ruRU"), LanguageCode("trTR"), LanguageCode("plPL"),
    LanguageCode("ptBR"), LanguageCode("ptPT"), LanguageCode("zhCN"), LanguageCode("zhTW"),
};

// The order of the texts in the built-in block.
constexpr uint32_t k_blockOrder[k_localeCount] = {
    LanguageCode("enUS"), LanguageCode("csCZ"), LanguageCode("deDE"), LanguageCode("esES"),
    LanguageCode("esMX"), LanguageCode("frFR"), LanguageCode("itIT"), LanguageCode("jaJP"),
    LanguageCode("koKR"), LanguageCode("plPL"), LanguageCode("ptBR"), LanguageCode("ptPT"),
    LanguageCode("ruRU"), LanguageCode("trTR"), LanguageCode("zhCN"), LanguageCode("zhTW"),
};

// The result is also the index into m_tables, since the maps follow k_mapOrder; -1 means the code
// has no table.
int MapIndex(uint32_t code)
{
    for (int i = 0; i < k_localeCount; ++i)
        if (k_mapOrder[i] == code)
            return i;
    return -1;
}

struct NamedTable {
    const char* name;
    uint32_t code;
};

// The spellings SetActiveTable accepts. Matching ignores case but not punctuation, so joined and
// underscored forms are both listed; enTW and enCN select the Chinese tables.
const NamedTable k_names[] = {
    {"English", LanguageCode("enUS")}, {"enUS", LanguageCode("enUS")},  {"en_US", LanguageCode("enUS")},
    {"Korean", LanguageCode("koKR")},  {"koKR", LanguageCode("koKR")},  {"ko_KR", LanguageCode("koKR")},
    {"French", LanguageCode("frFR")},  {"frFR", LanguageCode("frFR")},  {"fr_FR", LanguageCode("frFR")},
    {"German", LanguageCode("deDE")},  {"deDE", LanguageCode("deDE")},  {"de_DE", LanguageCode("deDE")},
    {"Spanish", LanguageCode("esES")}, {"esES", LanguageCode("esES")},  {"es_ES", LanguageCode("esES")},
    {"zh_TW", LanguageCode("zhTW")},   {"zhTW", LanguageCode("zhTW")},  {"enTW", LanguageCode("zhTW")},
    {"zh_CN", LanguageCode("zhCN")},   {"zhCN", LanguageCode("zhCN")},  {"enCN", LanguageCode("zhCN")},
    {"es_MX", LanguageCode("esMX")},   {"esMX", LanguageCode("esMX")},  {"ru_RU", LanguageCode("ruRU")},
    {"ruRU", LanguageCode("ruRU")},    {"tr_TR", LanguageCode("trTR")}, {"trTR", LanguageCode("trTR")},
    {"cs_CZ", LanguageCode("csCZ")},   {"csCZ", LanguageCode("csCZ")},  {"it_IT", LanguageCode("itIT")},
    {"itIT", LanguageCode("itIT")},    {"ja_JP", LanguageCode("jaJP")}, {"jaJP", LanguageCode("jaJP")},
    {"pl_PL", LanguageCode("plPL")},   {"plPL", LanguageCode("plPL")},  {"pt_BR", LanguageCode("ptBR")},
    {"ptBR", LanguageCode("ptBR")},    {"pt_PT", LanguageCode("ptPT")}, {"ptPT", LanguageCode("ptPT")},
};

} // namespace

LocalizationTable::LocalizationTable() : m_active(&m_tables[0]), m_activeCode(k_enUS)
{
    // Held for the table's lifetime: the destructor's StopUsing passes the same name.
    Corvenal::Using::StartUsing("Corvenal::Using::GlobalUse");
    // This only aims m_active at a map that is still empty; the loop below fills that same map in
    // place, so the pointer stays right.
    SetDefaultTable();
    // Each entry is one run of terminated strings walked with strlen. An entry with fewer than
    // sixteen texts would send the walk past its end; a repeated key keeps the later texts.
    for (const char* const* entry = s_StringData; **entry; ++entry) {
        const char* key = *entry;
        const char* text = key + std::strlen(key) + 1;
        for (int i = 0; i < k_localeCount; ++i) {
            // Block and maps use different orders, so the position is translated: text 1 of an
            // entry is csCZ, which MapIndex places in m_tables[2].
            m_tables[MapIndex(k_blockOrder[i])][key] = text;
            text += std::strlen(text) + 1;
        }
    }
}

LocalizationTable::~LocalizationTable() { Corvenal::Using::StopUsing("Corvenal::Using::GlobalUse"); }

// m_active points into this object's own array, so a switch copies no texts. A code without a
// table shows English, while m_activeCode keeps the code as given.
void LocalizationTable::Activate(uint32_t code)
{
    int index = MapIndex(code);
    m_activeCode = code;
    m_active = &m_tables[index < 0 ? 0 : index];
}

void LocalizationTable::SetDefaultTable() { Activate(GetSystemLocale()); }

void LocalizationTable::SetActiveTable(const char* name)
{
    // Resetting first makes an unknown name end in English instead of keeping the previously
    // active language.
    Activate(k_enUS);
    if (!name)
        return;
    for (const NamedTable& n : k_names) {
        if (Corvenal::String::EqualI(name, n.name)) {
            Activate(n.code);
            return;
        }
    }
}

std::string LocalizationTable::GetUIString(const std::string& key) const
{
    // operator[] would insert an empty text for a missing key and does not compile on a const map,
    // hence find.
    auto it = m_active->find(key);
    if (it != m_active->end())
        return it->second;
    return "{" + key + "}";
}

// Filled during static initialization, so static initializers in other source files must not rely
// on its texts.
LocalizationTable s_localizationTable;

void SetDefaultTable() { s_localizationTable.SetDefaultTable(); }
void SetActiveTable(const char* name) { s_localizationTable.SetActiveTable(name); }
std::string GetUIString(const std::string& key) { return s_localizationTable.GetUIString(key); }
uint32_t GetActiveLanguageCode() { return s_localizationTable.GetActiveLanguageCode(); }

namespace {

// One of the user's languages ("de_DE.UTF-8", "pt", "zh_TW@x") mapped onto the
// localizations we have; 0 when it is none of them.
uint32_t MatchLanguage(std::string lang)
{
    // Encoding and modifier are cut before the split so that they cannot end up in the region:
    // "de_DE.UTF-8" becomes "de_DE". Hyphens then become underscores, so "zh-Hant" splits into
    // "zh" and "HANT".
    lang = lang.substr(0, lang.find_first_of(".@"));
    for (char& c : lang)
        if (c == '-')
            c = '_';
    std::string language = lang.substr(0, lang.find('_'));
    std::string region = lang.find('_') == std::string::npos ? std::string() : lang.substr(lang.find('_') + 1);
    for (char& c : language)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (char& c : region)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);

    struct Plain {
        const char* language;
        uint32_t code;
    };
    // For these languages the region is ignored: "de_AT" gives deDE, and "be" gives ruRU. Spanish
    // and Chinese are absent because their region picks the table.
    static const Plain plain[] = {
        {"cs", LanguageCode("csCZ")}, {"de", LanguageCode("deDE")}, {"en", LanguageCode("enUS")},
        {"fr", LanguageCode("frFR")}, {"it", LanguageCode("itIT")}, {"ja", LanguageCode("jaJP")},
        {"ko", LanguageCode("koKR")}, {"pl", LanguageCode("plPL")}, {"ru", LanguageCode("ruRU")},
        {"tr", LanguageCode("trTR")}, {"be", LanguageCode("ruRU")}, {"pt", LanguageCode("ptBR")},
    };
    for (const Plain& p : plain)
        if (language == p.language)
            return p.code;
    if (language == "es") // es-ES for Spain (and plain Spanish), es-419 for the rest
        return region.empty() || region == "ES" ? LanguageCode("esES") : LanguageCode("esMX");
    if (language == "zh") {
        // zh-Hans for the mainland and Singapore, zh-Hant and plain zh otherwise.
        if (region == "CN" || region == "SG" || region == "HANS")
            return LanguageCode("zhCN");
        return LanguageCode("zhTW");
    }
    // "C" and "POSIX" end here too, which lets the caller go on to the next language.
    return 0;
}

} // namespace

// LANGUAGE is a colon-separated priority list and is tried before the other variables. With
// "nl:de_AT", nl matches nothing and the second item decides, giving deDE.
uint32_t GetSystemLocale()
{
    std::vector<std::string> languages;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string all(list);
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos)
                end = all.size();
            // Drops empty items, as in "de::fr" or after a trailing colon, where start equals the
            // size for one last round.
            if (end > start)
                languages.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            languages.push_back(v);
            // Only the first non-empty variable counts, even if its language has no table:
            // LC_ALL=C hides LANG.
            break;
        }
    }
    for (const std::string& lang : languages)
        if (uint32_t code = MatchLanguage(lang))
            return code;
    return k_enUS;
}

std::string FormatPeriodsToCommas(const std::string& text)
{
    std::string out(text);
    if (GetActiveLanguageCode() != LanguageCode("deDE"))
        return out;
    for (char& c : out) {
        if (c == '\0')
            break;
        if (c == '.')
            c = ',';
    }
    return out;
}

std::string Format(const char* key, ...)
{
    // Held in a local because VFormat reads it through c_str(). The arguments must fit the
    // placeholders of this key's text in every locale, as the active table decides which one is
    // used.
    std::string format = GetUIString(key ? key : "");
    char buf[1024];
    va_list args;
    va_start(args, key);
    Corvenal::String::VFormat(buf, sizeof(buf), format.c_str(), args);
    va_end(args);
    return buf;
}

namespace {

// "%s %s " of a number and the singular or plural unit text.
std::string Part(unsigned value, const char* singular, const char* plural, bool trailingSpace = true)
{
    std::string out(Numeric::IntToString(value).c_str());
    out += ' ';
    // Zero takes the singular text, just as one does.
    out += GetUIString(value < 2 ? singular : plural);
    if (trailingSpace)
        out += ' ';
    return out;
}

} // namespace

std::string TimeToString(unsigned seconds)
{
    unsigned days = seconds / 86400;
    unsigned rest = seconds % 86400;
    unsigned hours = rest / 3600;
    unsigned minutes = rest % 3600 / 60;
    unsigned secs = rest % 60;
    std::string out;
    // A non-zero unit forces out the smaller ones down to minutes, even when they are zero, but
    // zero seconds are left out. 86405 gives 1 day, 0 hours, 0 minutes and 5 seconds; 0 gives an
    // empty text.
    if (days)
        out += Part(days, "Day", "Days");
    if (days || hours)
        out += Part(hours, "Hour", "Hours");
    if (days || hours || minutes)
        out += Part(minutes, "Minute", "Minutes");
    if (secs)
        out += Part(secs, "Seconds", "Seconds", false);
    return out;
}

// Digits after the third are cut, not rounded again: 12.34 gives "12.3". A leading zero counts as
// a digit, so 0.5 gives "0.50".
std::string ThreeSignificantDigits(double value)
{
    char buf[16];
    Corvenal::String::Format(buf, sizeof(buf), "%.2f", value);
    std::string text(buf);
    std::size_t point = text.find('.');
    std::size_t before = 0;
    for (std::size_t i = 0; i < point && i < text.size(); ++i)
        if (text[i] >= '0' && text[i] <= '9')
            ++before;
    // Whole digits are all kept, since cutting one would change the magnitude: "1023.50" gives
    // "1023".
    if (point != std::string::npos && before >= 3)
        return text.substr(0, point);
    int digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9' && ++digits == 3)
            return text.substr(0, i + 1);
    }
    return text;
}

std::string FormatBytes(long long bytes, bool dashForZero)
{
    if (dashForZero && bytes == 0)
        return "--";
    static const char* const units[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes"};
    std::string unitText[4];
    for (int i = 0; i < 4; ++i)
        unitText[i] = GetUIString(units[i]);
    // Zero is shown in kilobytes, not bytes.
    int unit = bytes == 0 ? 1 : 0;
    double value = static_cast<double>(bytes);
    // 1536 becomes 1.5 kilobytes, shown as "1.50". Gigabytes are the last unit, so larger counts
    // simply grow: 5120 gigabytes stays 5120.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    // The comma swap runs on the number alone, before it enters the unit text, so periods in that
    // text survive.
    std::string number = FormatPeriodsToCommas(ThreeSignificantDigits(value));
    char buf[1024];
    // The unit text is itself the format and needs a string placeholder, or the number would not
    // appear.
    Corvenal::String::Format(buf, sizeof(buf), unitText[unit].c_str(), number.c_str());
    return buf;
}

} // namespace Bootstrapper::Localization
