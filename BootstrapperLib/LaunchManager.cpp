/*
 * Gathers the control file and the command line into one map of options, applies it to the locator
 * and to LaunchManager's own fields, and writes it out again as arguments when another copy of the
 * program is started. The control file is read first, so the command line wins. A start goes the
 * plain way, through the elevation helper, or through the descriptor of a checked copy.
 * ApplyDisplayOptions stands apart: it parses argv into its own map and changes only the
 * environment.
 */
#include "BootstrapperLib/LaunchManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Process.h"
#include "Corvenal/String.h"
#include "Personality/PlatformUtils.h"
#include "Platform/Bundle.h"
#include "Platform/Launch.h"
#include "Shared/Numeric/Numeric.h"

namespace Bootstrapper {

// Indexed by commandLineOptionEnum, so the order must follow the enum. MatchOption compares by
// prefix and takes the first hit, so an option that begins with another one's full text has to
// stand before it.
const char* const cmdLineOptionStrings[kOptionCount] = {
    "invalid",   "--agentdir",  "--gtaldir",      "--clientdir", "--debug",    "--patchurl",
    "--setupdir", "--spawned",  "--tomepath",     "--killagent", "--agenturl", "--processpath",
    "--elevated", "--error",    "--mfilurl",      "--latestversion", "--fixpermissions", "--restarts", "--display", "--xauthority",
};
const char* const commandlineSeperator = "--";
const char* const keyValueSeperator = "=";
const char* const lineSeparator = "\n";
const char* const whiteSpaces = " \f\n\r\t\v\"";
const char utf8bom[3] = {'\xEF', '\xBB', '\xBF'};

std::string trimLeft(const std::string& text, const char* set)
{
    std::size_t first = text.find_first_not_of(set);
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string trimRight(const std::string& text, const char* set)
{
    std::size_t last = text.find_last_not_of(set);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string trim(const std::string& text, const char* set) { return trimLeft(trimRight(text, set), set); }

// Ignores case and whatever follows the option's text, so "--DEBUG" and "--debug2" both give
// kOptionDebug. Starting at kOptionAgentDir keeps the "invalid" entry from matching.
commandLineOptionEnum MatchOption(const std::string& key)
{
    for (int i = kOptionAgentDir; i < kOptionCount; ++i) {
        const char* option = cmdLineOptionStrings[i];
        unsigned long n = Corvenal::String::Length(option);
        if (key.size() >= n && Corvenal::String::EqualI(key.c_str(), option, n))
            return static_cast<commandLineOptionEnum>(i);
    }
    return kOptionInvalid;
}

void SetArgument(const std::string& piece, ArgumentMap& arguments)
{
    if (piece.compare(0, 2, commandlineSeperator) != 0)
        return;
    // Only the first "=" splits, so a value may hold more of them: "--mfilurl=x?a=b" stores
    // "x?a=b" under "--mfilurl". Without "=" the value is empty, and a repeated key replaces the
    // earlier value.
    std::size_t eq = piece.find(keyValueSeperator);
    std::string key = trim(piece.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : trim(piece.substr(eq + 1));
    arguments[key] = value;
}

// Each "--" starts a new piece, even inside a value: "--debug --gtaldir=/a" gives "--debug " and
// "--gtaldir=/a", but "--gtaldir=/a--b" gives "--gtaldir=/a" and "--b". Text before the first "--"
// is dropped, and so is a bare "--".
void ParseCommandLine(const std::string& text, ArgumentMap& arguments)
{
    std::size_t start = text.find(commandlineSeperator);
    while (start != std::string::npos) {
        std::size_t next = text.find(commandlineSeperator, start + 1);
        std::string piece = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (piece.size() > 2) {
            gUtilMgr.logFormatReport("Found argument '%s'.", piece.c_str());
            SetArgument(piece, arguments);
        }
        start = next;
    }
}

void FillArgVectorFromCommandLine(ArgumentMap& arguments, int argc, const char** argv)
{
    gUtilMgr.logReport("Parsing command line...");
    // Arguments are parsed one by one and not joined, so a value must share the argument of its
    // key: "--gtaldir" followed by a separate "/a" stores an empty value.
    for (int i = 1; i < argc && argv; ++i)
        if (argv[i])
            ParseCommandLine(argv[i], arguments);
    gUtilMgr.logFormatReport("Command line parsed. After overrides, %d arguments in effect.",
                             static_cast<int>(arguments.size()));
}

void FillArgVectorFromControlText(ArgumentMap& arguments, const std::string& contents)
{
    std::string text = trim(contents);
    gUtilMgr.logReport("Parsing control file...");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(lineSeparator, start);
        if (end == std::string::npos)
            end = text.size();
        // Control lines come without the leading dashes: "gtaldir=/a" becomes "--gtaldir=/a" here.
        // A blank line yields just "--" and is skipped. Unlike the command line, a line is not
        // split at an inner "--".
        std::string line = commandlineSeperator + trim(text.substr(start, end - start));
        if (line.size() > 2) {
            gUtilMgr.logFormatReport("Found argument '%s'.", line.c_str());
            SetArgument(line, arguments);
        }
        start = end + 1;
    }
    gUtilMgr.logFormatReport("Control file parsed. %d arguments found.", static_cast<int>(arguments.size()));
}

void FillArgVectorFromControlFile(ArgumentMap& arguments)
{
    FillArgVectorFromControlText(arguments, gUtilMgr.GetControlFileContents());
}

// For key "--gtaldir" and value "/a" the newline form writes --gtaldir=/a on a line of its own,
// the other form --gtaldir="/a" after a space. An empty value leaves the key alone, which
// SetArgument reads back as an empty value.
void AppendParameter(std::string& out, const std::string& key, const std::string& value, bool newlineForm)
{
    std::string k = trim(key);
    std::string v = trim(value);
    if (k.empty())
        return;
    if (!out.empty())
        out += newlineForm ? lineSeparator : " ";
    out += k;
    if (!v.empty()) {
        out += keyValueSeperator;
        out += newlineForm ? v : "\"" + v + "\"";
    }
}

std::string GetCommandLineArguments(const ArgumentMap& arguments, bool newlineForm)
{
    std::string out;
    for (const auto& [key, value] : arguments)
        AppendParameter(out, key, value, newlineForm);
    return out;
}

// Changes only the map and does not run Apply, so the setting reaches a copy started later but not
// this process's own fields. The range check keeps the table index valid and shuts out the
// "invalid" entry.
void LaunchManager::SetCommandlineParameter(commandLineOptionEnum option, const std::string& value, bool onlyIfAbsent)
{
    if (option <= kOptionInvalid || option >= kOptionCount)
        return;
    std::string key = cmdLineOptionStrings[option];
    if (onlyIfAbsent && m_arguments.count(key))
        return;
    m_arguments[key] = value;
}

void LaunchManager::SetCommandlineParameter(commandLineOptionEnum option, const char* value, bool onlyIfAbsent)
{
    SetCommandlineParameter(option, std::string(value ? value : ""), onlyIfAbsent);
}

// Flags count by being present: "--debug=0" turns m_debug on as well. An original process path
// also marks the run as spawned. The two display options have no case here, since
// ApplyDisplayOptions reads them.
void LaunchManager::Apply(commandLineOptionEnum option, const std::string& value)
{
    const char* v = value.c_str();
    switch (option) {
    case kOptionAgentDir: gLocator.OverrideAgentDir(v); break;
    case kOptionGTalDir: gLocator.OverrideGTalDir(v); break;
    case kOptionClientDir: gLocator.OverrideClientDir(v); break;
    case kOptionDebug: m_debug = true; break;
    case kOptionPatchURL: gLocator.OverridePatchURL(v); break;
    case kOptionSetupDir: gLocator.OverrideSetupDir(v); break;
    case kOptionSpawned: m_spawned = true; break;
    case kOptionTomePath: gLocator.SetTomePath(v); break;
    case kOptionKillAgent: m_killAgent = true; break;
    case kOptionProcessPath:
        gLocator.SetOriginalProcessPath(v);
        m_spawned = true;
        break;
    case kOptionElevated: m_elevated = true; break;
    case kOptionError: m_error = Numeric::StringToInt(value); break;
    case kOptionMfilURL: m_downloadURL = value; break;
    case kOptionLatestVersion: m_latestVersion = Numeric::StringToInt(value); break;
    case kOptionFixPermissions: m_fixPermissions = true; break;
    case kOptionRestarts: m_restarts = Numeric::StringToInt(value); break;
    default: break;
    }
}

void LaunchManager::ApplyArguments()
{
    // The original copy's path and the installer archive decide where the
    // region is read, and --gtaldir or --setupdir read it at once; so these
    // two go first. Everything else applies in key order.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [key, value] : m_arguments) {
            commandLineOptionEnum option = MatchOption(key);
            bool locating = option == kOptionProcessPath || option == kOptionTomePath;
            if (locating == (pass == 0))
                Apply(option, value);
        }
    }
}

void LaunchManager::processCommandLineArgs(int argc, const char** argv)
{
    FillArgVectorFromControlFile(m_arguments);
    FillArgVectorFromCommandLine(m_arguments, argc, argv);
    ApplyArguments();
    gLocator.DetermineInstallDataInformation();
}

bool LaunchManager::IsInstallMode() { return Platform::IsInstallMode(); }

namespace {

// A copy in the shared folder, which other users can write, starts with
// administrator rights only when no one else could have changed it, and
// through the descriptor of the file that was checked.
bool SpawnCheckedCopy(const std::string& bundlePath, const std::string& args)
{
    std::string bundle = bundlePath;
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    std::string exe = Platform::Bundle(bundle).ExecutablePath();
    std::size_t slash = bundle.rfind('/');
    int fd = -1;
    // The prefix test proves that the executable lies inside the bundle before its path is cut
    // relative to the parent folder: for "/a/b" and "/a/b/bin/c", OpenProgram gets "/a" and
    // "b/bin/c". A bundle directly below "/" is refused.
    if (slash != std::string::npos && slash > 0 && exe.compare(0, bundle.size() + 1, bundle + "/") == 0)
        fd = SafeFiles::OpenProgram(bundle.substr(0, slash), exe.substr(slash + 1));
    if (fd < 0) {
        gUtilMgr.logFormatReport("Refusing to start %s with administrator rights: another user could have changed it.",
                                 bundle.c_str());
        return false;
    }
    // F_DUPFD returns a copy without the close-on-exec flag, numbered 3 or higher, so it survives
    // into the started program and stays clear of the standard streams. /proc/self means the
    // process that opens it, so that program needs the same number.
    int inherited = fcntl(fd, F_DUPFD, 3);
    close(fd);
    if (inherited < 0)
        return false;
    bool launched = Platform::SpawnElevated("/proc/self/fd/" + std::to_string(inherited), args);
    close(inherited);
    return launched;
}

} // namespace

bool LaunchManager::spawnBootstrapper(const char* bundlePath, bool elevate)
{
    // A running instance never stands in for the new copy: the bundle to
    // start may be this very process, which is about to end.
    constexpr bool reuse = false;
    if (!bundlePath || !*bundlePath)
        return false;
    // A process that already runs as administrator takes the elevated way even when elevate is
    // false.
    if (!elevate && !PlatformUtils::IsProcessRunningAsAdmin()) {
        std::string args = GetCommandLineArguments(m_arguments, true);
        gUtilMgr.logFormatReport("Spawning Setup with argument string: \n%s", args.c_str());
        return Corvenal::Process::LaunchChildProcessWithArguments(bundlePath, args.c_str(), nullptr, nullptr, reuse,
                                                                  nullptr);
    }
    // The last argument keeps values that are already there, so a display handed down by an
    // earlier copy is not replaced. The additions stay in m_arguments after the start.
    SetCommandlineParameter(kOptionElevated, "", true);
    // The elevation helper starts the copy with a clean environment: without
    // these it could open no window on the caller's desktop.
    for (auto [option, name] : {std::pair{kOptionDisplay, "DISPLAY"}, std::pair{kOptionXAuthority, "XAUTHORITY"}}) {
        const char* value = std::getenv(name);
        if (value && *value)
            SetCommandlineParameter(option, value, true);
    }
    std::string args = GetCommandLineArguments(m_arguments, false);
    gUtilMgr.logFormatReport("Spawning elevated Setup with argument string: \n%s", args.c_str());
    if (PlatformUtils::IsProcessRunningAsAdmin() && SafeFiles::IsBelowTrustedRoot(bundlePath))
        return SpawnCheckedCopy(bundlePath, args);
    return Corvenal::Process::LaunchChildProcessWithArgumentsElevated(bundlePath, args.c_str(), nullptr, nullptr,
                                                                      reuse, nullptr);
}

namespace {

// Accepts names such as ":0" or "host:10.0" and refuses spaces, quotes and control characters. The
// loop uses unsigned char because isalnum is undefined for negative values other than EOF.
bool IsDisplayName(const std::string& text)
{
    if (text.empty() || text.size() > 255)
        return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '.' && c != ':' && c != '-' && c != '_' && c != '/')
            return false;
    return true;
}

bool IsPlainFileAt(const std::string& path)
{
    struct stat st;
    return path.size() > 1 && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Acts only with --elevated on the command line, and a DISPLAY that is already set wins.
// XAUTHORITY is set only together with an accepted display; a refused authority file leaves the
// display in place. setenv changes the whole process and can race with threads that read the
// environment, so this belongs before other threads start.
void ApplyDisplayOptions(int argc, const char* const* argv)
{
    ArgumentMap arguments;
    for (int i = 1; i < argc; ++i)
        if (argv[i])
            ParseCommandLine(argv[i], arguments);
    if (!arguments.count(cmdLineOptionStrings[kOptionElevated]))
        return;
    const char* current = std::getenv("DISPLAY");
    if (current && *current)
        return;
    auto display = arguments.find(cmdLineOptionStrings[kOptionDisplay]);
    if (display == arguments.end() || !IsDisplayName(display->second))
        return;
    setenv("DISPLAY", display->second.c_str(), 1);
    auto authority = arguments.find(cmdLineOptionStrings[kOptionXAuthority]);
    if (authority != arguments.end() && IsPlainFileAt(authority->second))
        setenv("XAUTHORITY", authority->second.c_str(), 1);
}

} // namespace Bootstrapper
