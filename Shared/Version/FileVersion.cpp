/*
 * Reads the version of an application bundle and hands it out as four ints, a Quad or text. The
 * calls here all end in GetVersionDataMacOS, which clears the caller's array before anything can
 * fail. The Quad form works on a local array and assigns only at the end, which is what keeps the
 * caller's quad unchanged on failure.
 */
#include "Shared/Version/FileVersion.h"

#include "Platform/Bundle.h"

#include <cstdio>

bool GetVersionDataMacOS(const char* path, int* numbers)
{
    for (int i = 0; i < 4; ++i)
        numbers[i] = 0;
    if (!path)
        return false;
    Platform::Bundle bundle(path);
    if (!bundle.HasInfo())
        return false;
    // Numbers the first key supplied stay when the second supplies fewer.
    std::string own = bundle.GetString("CorvenalFileVersion");
    // Fewer than four numbers do not end the search: the second key is then scanned into the same
    // array.
    if (Version::ScanVersionNumbers(own.c_str(), numbers) == 4)
        return true;
    std::string version = bundle.GetString("CFBundleVersion");
    return Version::ScanVersionNumbers(version.c_str(), numbers) >= 1;
}

bool ProductVersion(const char* path, int* numbers)
{
    if (!path || !*path)
        return false;
    return GetVersionDataMacOS(path, numbers);
}

namespace Version {

bool FileVersion(const char* path, Quad* out)
{
    if (!out || !path || !*path)
        return false;
    int numbers[4];
    if (!ProductVersion(path, numbers))
        return false;
    *out = Quad(numbers);
    return true;
}

bool FileVersion(const Corvenal::string& path, Quad* out) { return FileVersion(path.c_str(), out); }

} // namespace Version

bool FileVersion(const char* path, int* numbers)
{
    Version::Quad q;
    if (!Version::FileVersion(path, &q))
        return false;
    q.ToArray(numbers);
    return true;
}

bool FileVersionString(const char* path, char* buffer, int size)
{
    if (!buffer || size < 23)
        return false;
    int n[4];
    if (!FileVersion(path, n))
        return false;
    std::snprintf(buffer, static_cast<std::size_t>(size), "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
    return true;
}

bool FileBuildNumberString(const char* path, char* buffer, int size)
{
    if (!path || !*path || !buffer || size < 6)
        return false;
    // FileVersion leaves the array alone on failure and the text is written either way, so a
    // failed read gives "0".
    int n[4] = {0, 0, 0, 0};
    bool ok = FileVersion(path, n);
    std::snprintf(buffer, static_cast<std::size_t>(size), "%d", n[3]);
    return ok;
}

bool ProductVersionString(const char* path, char* buffer, int size)
{
    // Four five-digit numbers and three dots take 23 characters, 24 with the terminator.
    if (!path || !*path || !buffer || size < 24)
        return false;
    int n[4];
    bool ok = GetVersionDataMacOS(path, n);
    std::snprintf(buffer, static_cast<std::size_t>(size), "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
    return ok;
}
