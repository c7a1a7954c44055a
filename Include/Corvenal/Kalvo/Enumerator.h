// Walks over the names below a folder of an archive: in listfile order, in
// block order, or on disk for a folder opened as an archive.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"

namespace Corvenal::Kalvo {

// Enumeration flags.
constexpr uint32_t k_enumRecursive = 1;
constexpr uint32_t k_enumFiles = 2;
constexpr uint32_t k_enumFolders = 4;
constexpr uint32_t k_enumDeleted = 8;
constexpr uint32_t k_enumBlockOrder = 16;

// Results of Enumerate.
enum EnumResult : int {
    k_enumEnd = 0,
    k_enumEndIncomplete = 1,
    k_enumFile = 2,
    k_enumFolder = 3,
    k_enumDeletedFile = 4,
    k_enumBufferTooSmall = 6,
};

class Enumerator {
public:
    Enumerator(ARCHIVEREC* archive, char const* subPath, uint32_t flags);
    virtual ~Enumerator();
    Enumerator(Enumerator const&) = delete;
    Enumerator& operator=(Enumerator const&) = delete;

    virtual bool Initialize() = 0;
    virtual int Enumerate(char* buffer, unsigned long size) = 0;
    virtual bool Reset(char const* subPath);
    virtual void SetSubpath(char const* subPath);

protected:
    ARCHIVEREC* m_archive;
    uint32_t m_flags;
    std::string m_subPath; // '\\'-separated, with a trailing '\\' when not empty
    bool m_over = false;   // a name did not fit; only the end is reported
};

class KLVEnumerator : public Enumerator {
public:
    KLVEnumerator(ARCHIVEREC* archive, char const* subPath, uint32_t flags);
    ~KLVEnumerator() override;
    bool Initialize() override;
    int Enumerate(char* buffer, unsigned long size) override;
    bool Reset(char const* subPath) override;

protected:
    // The names walked; the block-order walk replaces them.
    virtual size_t NameCount() const;
    virtual ListfileEntry NameAt(size_t index) const;
    bool NextUnreportedFolder(char const* name, std::string& folder);

    bool m_complete = false;
    bool m_holding = false;
    size_t m_position = 0;
    std::set<std::string> m_reported;
};

class KLVEnumeratorBlockOrder : public KLVEnumerator {
public:
    using KLVEnumerator::KLVEnumerator;
    bool Initialize() override;

protected:
    size_t NameCount() const override { return m_blocks.size(); }
    ListfileEntry NameAt(size_t index) const override { return m_blocks[index]; }

private:
    std::vector<ListfileEntry> m_blocks;
};

class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    bool Initialize() override;
    int Enumerate(char* buffer, unsigned long size) override;

private:
    bool Walk(std::string const& folder);
    int Report(std::string const& path, int result, char* buffer, unsigned long size);

    std::deque<std::string> m_files;
    std::deque<std::string> m_folders;
};

} // namespace Corvenal::Kalvo

bool SFileOpenArchiveEnumerator(HSARCHIVE archive, char const* subPath, unsigned flags,
                                Corvenal::Kalvo::Enumerator** out);
int SFileEnumerateArchive(Corvenal::Kalvo::Enumerator* enumerator, char* buffer, unsigned long size);
bool SFileResetArchiveEnumerator(Corvenal::Kalvo::Enumerator* enumerator, char const* subPath);
bool SFileCloseArchiveEnumerator(Corvenal::Kalvo::Enumerator* enumerator);
