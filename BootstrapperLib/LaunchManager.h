// The program's options: the control file beside the bundle and the command
// line, collected into one map of option texts to values, applied to the
// launch manager and the path resolver, and turned back into an argument
// string when the program starts another copy of itself.
#pragma once

#include <map>
#include <string>

namespace Bootstrapper {

enum commandLineOptionEnum {
    kOptionInvalid = 0,
    kOptionAgentDir = 1,
    kOptionGTalDir = 2,
    kOptionClientDir = 3,
    kOptionDebug = 4,
    kOptionPatchURL = 5,
    kOptionSetupDir = 6,
    kOptionSpawned = 7,
    kOptionTomePath = 8,
    kOptionKillAgent = 9,
    kOptionAgentURL = 10,
    kOptionProcessPath = 11,
    kOptionElevated = 12,
    kOptionError = 13,
    kOptionMfilURL = 14,
    kOptionLatestVersion = 15,
    kOptionFixPermissions = 16,
    // How many restarts into another copy led to this one.
    kOptionRestarts = 17,
    // The caller's display for an elevated copy, whose helper clears the
    // environment; the elevated copy applies them (ApplyDisplayOptions).
    kOptionDisplay = 18,
    kOptionXAuthority = 19,
    kOptionCount = 20,
};

extern const char* const cmdLineOptionStrings[kOptionCount];
extern const char* const commandlineSeperator; // "--"
extern const char* const keyValueSeperator;    // "="
extern const char* const lineSeparator;        // "\n"
extern const char* const whiteSpaces;          // blanks, line ends and the double quote
extern const char utf8bom[3];

// Ordered by plain byte comparison of the keys.
using ArgumentMap = std::map<std::string, std::string>;

class LaunchManager {
public:
    LaunchManager() = default;

    // Fills the map (control file, then command line), applies it and ends
    // with the path resolver's install-type detection.
    void processCommandLineArgs(int argc, const char** argv);
    // The module name without its extension, lower-cased, contains "setup".
    static bool IsInstallMode();
    // With onlyIfAbsent an existing value is kept.
    void SetCommandlineParameter(commandLineOptionEnum option, const std::string& value, bool onlyIfAbsent);
    void SetCommandlineParameter(commandLineOptionEnum option, const char* value, bool onlyIfAbsent);
    // Starts the bundle with every collected option: a plain launch with the
    // newline form, or (elevate asked, or this process has administrator
    // rights) the elevated launch with the one-line form and --elevated.
    bool spawnBootstrapper(const char* bundlePath, bool elevate);

    bool IsDebug() const { return m_debug; }
    bool IsSpawned() const { return m_spawned; }
    bool IsElevated() const { return m_elevated; }
    bool ShouldKillAgent() const { return m_killAgent; }
    bool ShouldFixPermissions() const { return m_fixPermissions; }
    int GetError() const { return m_error; }
    const std::string& GetDownloadURL() const { return m_downloadURL; }
    int GetLatestVersion() const { return m_latestVersion; }
    int GetRestarts() const { return m_restarts; }
    const ArgumentMap& GetArguments() const { return m_arguments; }

private:
    void Apply(commandLineOptionEnum option, const std::string& value);
    void ApplyArguments();

    bool m_debug = false;
    bool m_spawned = false;
    bool m_elevated = false;
    bool m_killAgent = false;
    bool m_fixPermissions = false;
    int m_error = 0;
    std::string m_downloadURL;
    int m_latestVersion = 0;
    int m_restarts = 0;
    ArgumentMap m_arguments;
};

// The option a key stands for: the first of the table whose text is a
// case-insensitive prefix of the key (kOptionInvalid for none).
commandLineOptionEnum MatchOption(const std::string& key);

std::string trim(const std::string& text, const char* set = whiteSpaces);
std::string trimLeft(const std::string& text, const char* set = whiteSpaces);
std::string trimRight(const std::string& text, const char* set = whiteSpaces);

// "--key=value" (or "--key") into the map, key and value trimmed.
void SetArgument(const std::string& piece, ArgumentMap& arguments);
// One argument: every piece from a "--" to the next "--".
void ParseCommandLine(const std::string& text, ArgumentMap& arguments);
void FillArgVectorFromCommandLine(ArgumentMap& arguments, int argc, const char** argv);
// One option per line, written without the leading "--".
void FillArgVectorFromControlText(ArgumentMap& arguments, const std::string& text);
void FillArgVectorFromControlFile(ArgumentMap& arguments);
std::string GetCommandLineArguments(const ArgumentMap& arguments, bool newlineForm);

// In an elevated copy (--elevated) without a display of its own: sets DISPLAY
// and XAUTHORITY from --display and --xauthority. Only a display name (letters,
// digits, ".", ":", "-", "_", "/") and an absolute path to a plain file are
// taken; anything else is ignored. Runs before the window opens.
void ApplyDisplayOptions(int argc, const char* const* argv);
void AppendParameter(std::string& out, const std::string& key, const std::string& value, bool newlineForm);

} // namespace Bootstrapper
