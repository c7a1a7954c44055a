/*
 * Checks the built-in text tables, the choice of a table by name or from the environment, and the
 * formatting of bytes, numbers and times. The string block is parsed here a second time,
 * independently of the library, and the looked-up texts are compared with that result. The active
 * table and the environment belong to the whole process, so the fixtures put back what their tests
 * change. Expected locale codes are built from four-letter names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Localization/Localization.h"

namespace L = Bootstrapper::Localization;

namespace {

// The block stores texts without naming their locales, so this order must match the order of the
// texts there; a swap would file every affected text under the wrong locale.
const char* const k_blockLocales[L::k_localeCount] = {"enUS", "csCZ", "deDE", "esES", "esMX", "frFR",
                                                       "itIT", "jaJP", "koKR", "plPL", "ptBR", "ptPT",
                                                       "ruRU", "trTR", "zhCN", "zhTW"};

// key -> locale -> text, read straight from the built-in block.
std::map<std::string, std::map<std::string, std::string>> BlockTexts()
{
    std::map<std::string, std::map<std::string, std::string>> out;
    // An entry is one run of memory: the key, a zero byte, then one zero-terminated text per
    // locale. The list ends with an entry whose key is empty.
    for (const char* const* entry = L::s_StringData; **entry; ++entry) {
        const char* text = *entry + std::strlen(*entry) + 1;
        for (const char* locale : k_blockLocales) {
            out[*entry][locale] = text;
            // Steps over the text and its terminator. An entry with fewer texts than locales would
            // send this past its end, so every entry must hold the full number.
            text += std::strlen(text) + 1;
        }
    }
    return out;
}

// Every '%' conversion and every line feed, in order.
std::string Placeholders(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Takes the percent sign and the character after it, and i++ skips that second character,
        // so "%%" counts as one conversion and not two. A percent sign at the very end is ignored.
        // A line feed is written as a backslash and an n, so "%s" with two line feeds gives
        // "%s\\n\\n".
        if (text[i] == '%' && i + 1 < text.size())
            out += text.substr(i++, 2);
        else if (text[i] == '\n')
            out += "\\n";
    }
    return out;
}

bool ValidUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The number of bytes that must follow the lead byte. 0xC3 >> 5 is 6, so one follows; 0xE2
        // >> 4 is 14, so two; 0xF0 >> 3 is 30, so three. A stray continuation byte such as 0x80
        // fits none and gives -1.
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // Also refuses a sequence cut off by the end of the text, which keeps the loop below
        // within bounds.
        if (n < 0 || i + static_cast<std::size_t>(n) >= s.size())
            return false;
        // Continuation bytes have 10 as their top two bits, so shifting them down by six must give
        // 2.
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) >> 6) != 2)
                return false;
        i += static_cast<std::size_t>(n) + 1;
    }
    return true;
}

// Tests in this fixture may leave any table active, even when they fail half way.
class ActiveTable : public ::testing::Test {
protected:
    void TearDown() override { L::SetActiveTable("enUS"); }
};

TEST_F(ActiveTable, EveryLocaleKeepsTheEnglishPlaceholders)
{
    auto texts = BlockTexts();
    // Pins the number of distinct keys. A key that occurs twice would collapse into one map entry
    // and lower the count.
    EXPECT_EQ(texts.size(), 39u);
    for (const auto& [key, byLocale] : texts) {
        const std::string& english = byLocale.at("enUS");
        // These two tables repeat the English texts; adding a translation to either means changing
        // this check.
        EXPECT_EQ(byLocale.at("csCZ"), english) << key;
        EXPECT_EQ(byLocale.at("jaJP"), english) << key;
        for (const auto& [locale, text] : byLocale) {
            SCOPED_TRACE(key + " " + locale);
            EXPECT_FALSE(text.empty());
            EXPECT_TRUE(ValidUtf8(text));
            // The texts serve as formats, so a conversion that is missing, added or out of order
            // in one language would not fit the arguments passed for the English one.
            EXPECT_EQ(Placeholders(text), Placeholders(english));
        }
    }
    EXPECT_EQ(Placeholders(texts.at("Error").at("enUS")), "%s\\n\\n");
    EXPECT_EQ(Placeholders(texts.at("Err_Dir_Create_Title").at("enUS")), "%s");
    EXPECT_EQ(Placeholders(texts.at("ErrorCode").at("enUS")), "%s");
    // The other locales hold their own translations, not the English text.
    EXPECT_NE(texts.at("Err_Generic_Title").at("deDE"), texts.at("Err_Generic_Title").at("enUS"));
    EXPECT_NE(texts.at("Err_Generic_Title").at("zhTW"), texts.at("Err_Generic_Title").at("zhCN"));
}

TEST_F(ActiveTable, NamesSelectTheirTables)
{
    auto texts = BlockTexts();
    struct Case {
        const char* name;
        const char* locale;
    } cases[] = {
        {"English", "enUS"}, {"en_us", "enUS"},  {"Korean", "koKR"}, {"ko_KR", "koKR"}, {"FRENCH", "frFR"},
        {"fr_FR", "frFR"},   {"German", "deDE"}, {"dede", "deDE"},   {"Spanish", "esES"}, {"es_ES", "esES"},
        {"enTW", "zhTW"},    {"zh_TW", "zhTW"},  {"enCN", "zhCN"},   {"zhCN", "zhCN"},   {"es_MX", "esMX"},
        {"ruRU", "ruRU"},    {"tr_TR", "trTR"},  {"cs_CZ", "csCZ"},  {"itIT", "itIT"},   {"ja_JP", "jaJP"},
        {"pl_PL", "plPL"},   {"ptBR", "ptBR"},   {"pt_PT", "ptPT"},  {"xxYY", "enUS"},   {"", "enUS"},
        {"Russian", "enUS"}, // only the listed names count
        {"fr", "enUS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        L::SetActiveTable("frFR"); // every selection starts again from English
        L::SetActiveTable(c.name);
        // LanguageCode takes an array of four letters and a terminator, so the pointer is cast to
        // that type. The names in the rows must therefore be exactly four letters long.
        EXPECT_EQ(L::GetActiveLanguageCode(),
                  L::LanguageCode(*reinterpret_cast<const char(*)[5]>(c.locale)));
        EXPECT_EQ(L::GetUIString("Error"), texts.at("Error").at(c.locale));
        // A key the table lacks comes back in braces, whatever the language.
        EXPECT_EQ(L::GetUIString("Nope"), "{Nope}");
        EXPECT_EQ(L::GetUIString("Err_Generic_Body"), "{Err_Generic_Body}");
    }
    L::SetActiveTable(nullptr);
    EXPECT_EQ(L::GetActiveLanguageCode(), L::k_enUS);
    // The code packs the four letters with the first in the highest byte: 65, 6E, 55 and 53 are e,
    // n, U and S.
    EXPECT_EQ(L::k_enUS, 0x656E5553u);
}

TEST_F(ActiveTable, FormatUsesTheKeysText)
{
    EXPECT_EQ(L::Format("ErrorCode", "CVNPTS00001"), "Error code: CVNPTS00001");
    L::SetActiveTable("German");
    EXPECT_EQ(L::Format("ErrorCode", "CVNPTS0000J"), "Fehlercode: CVNPTS0000J");
    EXPECT_EQ(L::Format("Nope"), "{Nope}");
}

// A null member means the variable is unset, while "" means it is set but empty; the cases use
// both.
struct EnvCase {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
};

class SystemLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : k_vars) {
            const char* old = std::getenv(v);
            // The flag keeps an unset variable apart from an empty one. The value is copied
            // because later setenv calls may invalidate what getenv returned.
            m_saved.emplace_back(old ? old : "", old != nullptr);
        }
    }
    void TearDown() override
    {
        // m_saved was filled in the order of k_vars, so one index serves both.
        for (std::size_t i = 0; i < m_saved.size(); ++i) {
            if (m_saved[i].second)
                setenv(k_vars[i], m_saved[i].first.c_str(), 1);
            else
                unsetenv(k_vars[i]);
        }
    }
    static void Set(const char* name, const char* value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    static constexpr const char* k_vars[4] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::pair<std::string, bool>> m_saved;
};

TEST_F(SystemLocale, EnvironmentMapsOntoTheTables)
{
    // Encoding and modifier suffixes do not matter. The region matters for some languages: es_ES
    // has its own table and es_AR gets esMX, while pt_PT gets ptBR here, although the ptPT table
    // can be chosen by name.
    const EnvCase cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "enUS"},
        {nullptr, nullptr, nullptr, "C", "enUS"},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", "deDE"},
        {nullptr, nullptr, nullptr, "be_BY.UTF-8", "ruRU"}, // Belarusian gets Russian
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zhTW"},
        {nullptr, nullptr, nullptr, "zh_HK", "zhTW"},
        {nullptr, nullptr, nullptr, "zh_CN.GB2312", "zhCN"},
        {nullptr, nullptr, nullptr, "zh", "zhTW"},
        {nullptr, nullptr, nullptr, "es_ES@euro", "esES"},
        {nullptr, nullptr, nullptr, "es_AR.UTF-8", "esMX"},
        {nullptr, nullptr, nullptr, "pt_PT", "ptBR"},
        {nullptr, nullptr, nullptr, "nb_NO", "enUS"},
        {nullptr, nullptr, "fr_CA", "de_DE", "frFR"},     // LC_MESSAGES before LANG
        {nullptr, "ko_KR", "fr_FR", "de_DE", "koKR"},     // LC_ALL before both
        {"nb:sv:it_IT:de", nullptr, nullptr, "ja_JP", "itIT"}, // the first known one of the list
        {"nb", nullptr, nullptr, "tr_TR.UTF-8", "trTR"},   // then the locale
        {"", nullptr, nullptr, "pl_PL", "plPL"},
        {"zh-Hans", nullptr, nullptr, nullptr, "zhCN"},
        {"cs_CZ", nullptr, nullptr, nullptr, "csCZ"},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + (c.lcAll ? c.lcAll : "-") + " " +
                     (c.lcMessages ? c.lcMessages : "-") + " " + (c.lang ? c.lang : "-"));
        // All four variables are set or cleared for each case, so nothing carries over from the
        // one before.
        Set("LANGUAGE", c.language);
        Set("LC_ALL", c.lcAll);
        Set("LC_MESSAGES", c.lcMessages);
        Set("LANG", c.lang);
        EXPECT_EQ(L::GetSystemLocale(), L::LanguageCode(*reinterpret_cast<const char(*)[5]>(c.expected)));
    }
    // LANGUAGE still holds the last case's value and would come before LC_ALL.
    Set("LANGUAGE", nullptr);
    Set("LC_ALL", "ru_RU.UTF-8");
    L::SetDefaultTable();
    EXPECT_EQ(L::GetUIString("ErrorCode"), "Код ошибки: %s");
    // This fixture restores the environment but not the table, so that is done here.
    L::SetActiveTable("enUS");
}

TEST_F(ActiveTable, BytesAndTimes)
{
    // The flag turns zero into dashes. Without it zero is given in kilobytes, although 1023 below
    // is given in bytes.
    EXPECT_EQ(L::FormatBytes(0, true), "--");
    // The tables hold no unit texts, so the unit reads in its missing-key form.
    EXPECT_EQ(L::FormatBytes(0, false), "{Kilobytes}");
    EXPECT_EQ(L::FormatBytes(1536, false), "{Kilobytes}");
    EXPECT_EQ(L::FormatBytes(1023, false), "{Bytes}");
    EXPECT_EQ(L::FormatBytes(5LL << 20, true), "{Megabytes}");
    // 5 << 40 bytes are 5120 gigabytes, which is why the number format must also cope with four
    // digits.
    EXPECT_EQ(L::FormatBytes(5LL << 40, false), "{Gigabytes}"); // no unit beyond gigabytes

    // Values below 10 get two decimals, below 100 one, and larger ones none, without cutting whole
    // digits. The choice allows for rounding: 9.999 would round to 10.00 with two decimals, so it
    // is written as 10.0.
    struct Digits {
        double value;
        const char* text;
    } digits[] = {{1.5, "1.50"}, {0, "0.00"}, {12.5, "12.5"}, {123.45, "123"}, {1023, "1023"},
                  {5120, "5120"}, {-5, "-5.00"}, {9.999, "10.0"}};
    for (const Digits& d : digits)
        EXPECT_EQ(L::ThreeSignificantDigits(d.value), d.text) << d.value;

    EXPECT_EQ(L::FormatPeriodsToCommas("1.50"), "1.50");
    L::SetActiveTable("deDE");
    EXPECT_EQ(L::FormatPeriodsToCommas("1.50"), "1,50");
    // The replacement stops at the zero byte: the second period stays, and the string keeps its
    // full length of six.
    EXPECT_EQ(L::FormatPeriodsToCommas(std::string("a.b\0.c", 6)), std::string("a,b\0.c", 6));
    L::SetActiveTable("enUS");

    // 3661 is 3600 + 60 + 1. Zero takes the singular key like one does, but seconds have one key
    // for all counts. Once a larger unit appears the smaller ones follow even at zero, except
    // seconds, so 7200 ends with a space after the minutes.
    EXPECT_EQ(L::TimeToString(3661), "1 {Hour} 1 {Minute} 1 {Seconds}");
    EXPECT_EQ(L::TimeToString(2 * 86400 + 5), "2 {Days} 0 {Hour} 0 {Minute} 5 {Seconds}");
    EXPECT_EQ(L::TimeToString(7200), "2 {Hours} 0 {Minute} ");
    EXPECT_EQ(L::TimeToString(1), "1 {Seconds}");
    EXPECT_EQ(L::TimeToString(0), "");
}

} // namespace
