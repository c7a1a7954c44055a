/*
 * Turns a bundle path into a folder to walk and a pattern for its numbered siblings, then keeps
 * the best match. FindBestOption fills the shared Impl before the walk starts, and Visit reads the
 * name, pattern and match block from it for the entries it is handed. Visit writes version and
 * path together, so they describe the same candidate.
 */
#include "BootstrapperLib/Agent/Switcher.h"

#include "Corvenal/File.h"
#include "Corvenal/Path.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

struct Switcher::Impl {
    char name[1024] = {};
    int version = -1;
    char path[1024] = {};
    pcre2_code* pattern = nullptr;
    pcre2_match_data* match = nullptr;
};

namespace {

// Decimal digits to a number, clamped to 32 bits; none gives 0.
int ClampedNumber(const char* digits, size_t n)
{
    long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = v * 10 + (digits[i] - '0');
        // The clamp is tested after each digit, so v is at most INT_MAX before the next step and
        // the multiplication cannot overflow 64 bits.
        if (v > INT_MAX)
            return INT_MAX;
    }
    return int(v);
}

bool Visit(const Corvenal::File::ProcessDirParms& e)
{
    auto* impl = static_cast<Switcher::Impl*>(e.param);
    if (!e.isDirectory)
        return true;
    char app[1024];
    int n = std::snprintf(app, sizeof app, "%s%s/%s.app", e.folder, e.name, impl->name);
    if (n < 0 || size_t(n) >= sizeof app || !Corvenal::File::IsDirectory(app))
        return true;
    auto subject = reinterpret_cast<PCRE2_SPTR>(e.name);
    // A result of 2 means the whole match and group 1 were set; no match or an error is negative.
    if (pcre2_match(impl->pattern, subject, PCRE2_ZERO_TERMINATED, 0, 0, impl->match, nullptr) < 2)
        return true;
    // Offsets 2 and 3 bound group 1: for "Agent.12" they are 6 and 8, which gives 12. "Agent."
    // gives an empty group and so 0, which still beats the initial -1.
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(impl->match);
    int number = ClampedNumber(e.name + ov[2], ov[3] - ov[2]);
    if (std::strlen(app) > 1022 || number <= impl->version)
        return true;
    impl->version = number;
    std::memcpy(impl->path, app, std::strlen(app) + 1);
    return true;
}

} // namespace

Switcher::Switcher() : m_impl(std::make_unique<Impl>()) {}

Switcher::~Switcher()
{
    pcre2_match_data_free(m_impl->match);
    pcre2_code_free(m_impl->pattern);
}

void Switcher::FindBestOption(const char* path)
{
    if (!path)
        return;
    Impl& impl = *m_impl;
    char folder[1024];
    Corvenal::String::SplitPath(path, folder, sizeof folder, impl.name, sizeof impl.name);
    size_t len = std::strlen(folder);
    if (len == 0 || folder[len - 1] != '/') {
        if (len + 1 >= sizeof folder)
            return;
        folder[len] = '/';
        folder[len + 1] = 0;
    }
    if (char* dot = std::strrchr(impl.name, '.'))
        *dot = 0;

    // The name is quoted, so its characters match only themselves.
    std::string quoted;
    // A "\E" inside the name would end the quoting early, so it is matched as a literal between
    // two quoted stretches.
    for (const char* p = impl.name; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'E')
            quoted += "\\E\\\\E\\Q", ++p;
        else
            quoted += *p;
    }
    std::string pattern = "^\\Q" + quoted + "\\E\\.(\\d*)$";
    if (pattern.size() >= 2048)
        return;
    pcre2_code_free(impl.pattern);
    pcre2_match_data_free(impl.match);
    // Cleared at once, because a failed compile returns early and the destructor frees this
    // pointer again.
    impl.match = nullptr;
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl.pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                 PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    if (!impl.pattern)
        return;
    impl.match = pcre2_match_data_create_from_pattern(impl.pattern, nullptr);
    if (!impl.match)
        return;
    Corvenal::File::ProcessDirFast(folder, &impl, Visit, false);
}

bool Switcher::IsValid() const { return m_impl->version >= 0; }
int Switcher::GetVersion() const { return m_impl->version; }
const char* Switcher::GetPath() const { return m_impl->path; }
