/*
 * Turns a numeric failure code into an exception object and into the localized texts shown for it.
 * Each class supplies only its code; the shared accessors use it to pick a table row, and that
 * row's keys are looked up in the localization. Two variants then add a detail or a folder to the
 * title. Row order, the code() overrides and the switch in throwException must agree, so a new
 * error has to be added to all three.
 */
#include "BootstrapperLib/BootstrapperException.h"

#include <cerrno>

#include "Localization/Localization.h"
#include "Personality/Personality.h"

namespace Bootstrapper {

namespace Error {

// Adjacent literals are joined at compile time, so "Connection" yields the keys
// "Err_Connection_Title", "Err_Connection_Body" and "Err_Connection_URL".
#define CVN_ERROR_ROW(id, name) {id, "Err_" name "_Title", "Err_" name "_Body", "Err_" name "_URL"}

// The identifiers skip the letter I.
const ErrorInfo errors[k_errorCount] = {
    {"", "", "", ""},
    CVN_ERROR_ROW("CVNPTS00001", "Generic"),
    CVN_ERROR_ROW("CVNPTS00002", "Connection"),
    CVN_ERROR_ROW("CVNPTS00003", "Server"),
    CVN_ERROR_ROW("CVNPTS00004", "No_Agent"),
    CVN_ERROR_ROW("CVNPTS00005", "No_Client"),
    CVN_ERROR_ROW("CVNPTS00006", "Download"),
    CVN_ERROR_ROW("CVNPTS00007", "Agent_Launch"),
    CVN_ERROR_ROW("CVNPTS00008", "Extract_Failed"),
    CVN_ERROR_ROW("CVNPTS00009", "IO"),
    CVN_ERROR_ROW("CVNPTS0000A", "Dir_Create"),
    CVN_ERROR_ROW("CVNPTS0000B", "File_Create"),
    CVN_ERROR_ROW("CVNPTS0000C", "Client_Launch"),
    CVN_ERROR_ROW("CVNPTS0000D", "Client_Update"),
    CVN_ERROR_ROW("CVNPTS0000E", "File_Write"),
    CVN_ERROR_ROW("CVNPTS0000F", "File_Open"),
    CVN_ERROR_ROW("CVNPTS0000G", "Disk_Full"),
    CVN_ERROR_ROW("CVNPTS0000H", "Admin_Required"),
    CVN_ERROR_ROW("CVNPTS0000J", "Setup_Launch"),
};

#undef CVN_ERROR_ROW

} // namespace Error

const char* BootstrapperException::what() const noexcept
{
    // The function is noexcept, so an exception from the lookup would end the process; the title
    // becomes empty instead.
    try {
        m_text = cstr(ei()->titleKey);
    } catch (...) {
        m_text.clear();
    }
    return m_text.c_str();
}

std::string BootstrapperException::body() const { return cstr(ei()->bodyKey); }

const char* BootstrapperException::uid() const { return ei()->identifier; }

std::string BootstrapperException::cstr(const char* key) const
{
    return Localization::GetUIString(key ? key : "");
}

const Error::ErrorInfo* BootstrapperException::ei() const
{
    int c = code();
    // Codes outside 1 to 18 use row 1, the generic error: 0 and 19 both land there, so the empty
    // row 0 is not returned.
    return &Error::errors[c > 0 && c < Error::k_errorCount ? c : 1];
}

// The title with its first "%s" replaced by the text, cut to 1023 bytes. The
// text is never read as a format: a path may hold '%'.
const char* BootstrapperExceptionStr::what() const noexcept
{
    try {
        std::string title = cstr(ei()->titleKey);
        std::size_t at = title.find("%s");
        if (at != std::string::npos)
            title.replace(at, 2, m_detail.c_str());
        if (title.size() > 1023)
            title.resize(1023);
        m_text = title;
    } catch (...) {
        m_text.clear();
    }
    return m_text.c_str();
}

const char* InsufficientDiskException::what() const noexcept
{
    // The base call assigns m_text afresh, so repeated calls don't pile up folder suffixes.
    const char* title = BootstrapperException::what();
    if (m_folder.empty())
        return title;
    try {
        m_text += " (" + m_folder + ")";
        if (m_text.size() > 1023)
            m_text.resize(1023);
    } catch (...) {
    }
    // Appending may have moved the buffer, which would leave title dangling, so the pointer is
    // fetched again.
    return m_text.c_str();
}

// EFBIG, a file over the size limit, counts as full as well.
bool IsDiskFullError(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

void BootstrapperException::throwException(int code)
{
    BootstrapperException* e;
    switch (code) {
    case 2: e = new BadConnectionException(); break;
    case 3: e = new ServerErrorException(); break;
    case 4: e = new AgentMissingException(); break;
    case 5: e = new ClientMissingException(); break;
    case 6: e = new DownloadFailedException(); break;
    case 7: e = new AgentLaunchFailedException(); break;
    case 8: e = new ExtractionFailedException(); break;
    case 9: e = new IOFailedException(""); break;
    case 10: e = new DirectoryCreationFailedException(""); break;
    case 11: e = new FileCreationFailedException(""); break;
    case 12: e = new ClientLaunchFailedException(); break;
    case 13: e = new ClientUpdateFailedException(); break;
    case 14: e = new WriteFileException(); break;
    case 15: e = new OpenFileException(); break;
    case 16: e = new InsufficientDiskException(); break;
    case 17: e = new FailedToElevateException(); break;
    case 18: e = new SetupLaunchFailedException(); break;
    default: e = new BootstrapperException(); break;
    }
    // The static type thrown is BootstrapperException*, so a handler for a derived pointer type
    // won't match; catch the base pointer and tell errors apart by code() or dynamic_cast.
    throw e;
}

std::string GetErrorUrl(const char* region, const char* identifier)
{
    std::string r = region ? region : "";
    std::string id = identifier ? identifier : "";
    return "http://" + r + "." + Personality::GetHelpHost() + "/GTAL/" + r + "/setup/error/" + id;
}

} // namespace Bootstrapper
