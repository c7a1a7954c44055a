// The setup program's own log: one file per run in the setup folder's "Log"
// folder, named after the local start time, one time-stamped line per message.
// Only the newest ten log files are kept. The same class reads the control file.
#pragma once

#include <string>
#include <vector>

#include "Corvenal/File.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Time.h"

namespace Bootstrapper {

class UtilManager {
public:
    UtilManager() = default;
    ~UtilManager();
    UtilManager(const UtilManager&) = delete;
    UtilManager& operator=(const UtilManager&) = delete;

    // Opens a new log in the path resolver's log folder, then trims the folder
    // to the newest ten logs. A log that cannot be opened leaves logging off.
    void setupLogFile();
    void logReport(const char* text);
    void logFormatReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Like logFormatReport, but a line written before the log was first set
    // up is kept (a few of them) and written after its first line.
    void noteFormatReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void pauseLogging(const char* text);
    void resumeLogging(const char* text);
    // False also once a line could not be written (a full disk): the log
    // then stays closed until the next setupLogFile.
    bool IsLogging() const { return m_log >= 0; }
    const Corvenal::string& GetLogFile() const { return m_path; }

    bool writeErrorToLog(int code, const char* text);
    bool writeErrorToScreen(int code, const char* text);
    bool writeErrorToBrowser(int code, const char* url);
    bool handleError(const char* text, int flags, int code);

    // The text of the control file beside the running bundle (its path with
    // the bundle's extension replaced by ".DEBUG"); empty when there is none.
    std::string GetControlFileContents();

private:
    // The log file, opened relative to the log folder's descriptor; -1 while
    // logging is off.
    int m_log = -1;
    std::string m_folder;
    std::string m_name;
    // Notes made before the log was first set up (the control file is read,
    // and the shared folders are put right, before).
    std::vector<std::string> m_earlyNotes;
    bool m_setUp = false;
    Corvenal::string m_path;
    bool m_stopped = false; // the log could not grow
};

extern UtilManager gUtilMgr;

Corvenal::Time::TimeRec getTimeRec();
// Deletes all but the last keep (by name) of the folder's "*.log" files:
// plain files of root's or this user's only, each removed relative to the
// folder's descriptor (the folder is reached without links).
void deleteExtraLogFiles(const char* folder, int keep);
void deleteExtraLogFiles(int folder, int keep);
// The control file of a bundle: cut at the last occurrence of its extension,
// followed by ".DEBUG"; empty for a path without extension.
Corvenal::string ControlFilePath(const char* bundlePath);

} // namespace Bootstrapper
