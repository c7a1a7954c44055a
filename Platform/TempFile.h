// A file that replaces another: written under a temporary name in the
// target's own folder and renamed over the target only once it is complete,
// so a reader never sees half a file and a link at the target is replaced,
// never followed. Everything happens relative to one open folder, so that
// folder cannot be swapped for a link between the write and the rename.
//
// The temporary name is "NAME.replace-XXXXXX" (six letters or digits), the
// name that start-up clean-ups recognise as left by an interrupted run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Platform {

class TempFile {
public:
    TempFile() = default;
    // Removes the temporary file unless it was committed.
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the temporary file for the entry name of the open folder (kept
    // open by this object until the end) with the given mode, whatever the
    // file-creation mask; false when that fails.
    bool Create(int folder, const std::string& name, mode_t mode);
    bool IsOpen() const { return m_fd >= 0; }
    // Appends to the temporary file.
    bool Write(const void* data, std::size_t size);
    // Flushes it to disk and renames it over the target; on failure the
    // temporary file is removed.
    bool Commit();
    // Removes the temporary file.
    void Discard();
    // The temporary file's entry name (empty before Create).
    const std::string& TempName() const { return m_temp; }

private:
    void Close();

    int m_folder = -1;
    int m_fd = -1;
    std::string m_name;
    std::string m_temp;
};

// Replaces the entry name of the open folder with the content in one step.
bool ReplaceAt(int folder, const std::string& name, const void* data, std::size_t size, mode_t mode);

// The suffix of every temporary name, before its six characters.
constexpr char k_tempMark[] = ".replace-";
constexpr std::size_t k_tempRandomLength = 6;

} // namespace Platform
