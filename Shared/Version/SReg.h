// A registry of named values kept in text files in the preferences folders.
// A value is addressed by a root (chosen by the flags), a key and a value name.
// Values are read from their file on first use and kept in memory; saves and
// deletions change memory only, until SRegDestroy writes the files back.
// For one thread at a time.
#pragma once

#include "Corvenal/Memory.h"

#include <cstddef>
#include <cstdint>

// Roots; flag 2 is tested before flag 4, neither means the current user.
constexpr unsigned k_sregCurrentUser = 1;
constexpr unsigned k_sregGatherhall = 2;
constexpr unsigned k_sregLocalMachine = 4;

bool SRegLoadValue(const char* key, const char* name, unsigned flags, unsigned* value);
bool SRegLoadString(const char* key, const char* name, unsigned flags, char* buffer, unsigned size);
bool SRegLoadData(const char* key, const char* name, unsigned flags, void* buffer, unsigned size, unsigned* count);
bool SRegLoadPath(const char* key, const char* name, unsigned flags, char* buffer, unsigned size);

bool SRegSaveValue(const char* key, const char* name, unsigned flags, unsigned value, unsigned flag = 0);
bool SRegSaveString(const char* key, const char* name, unsigned flags, const char* text, unsigned flag = 0);
bool SRegSaveData(const char* key, const char* name, unsigned flags, const void* data, unsigned count,
                  unsigned flag = 0);
bool SRegSavePath(const char* key, const char* name, unsigned flags, const char* path, unsigned flag = 0);

bool SRegDeleteValue(const char* key, const char* name, unsigned flags);
bool SRegDeleteKey(const char* key, unsigned flags);

// Writes every value to its file and empties memory; a file left without
// values is deleted.
void SRegDestroy();

namespace SReg {

// The escaped form of a byte sequence (one line, line end included) and back.
Corvenal::string Escape(const void* data, std::size_t size);
Corvenal::string Unescape(const char* line, std::size_t size);

// The file that holds a value of the key under the root the flags choose.
Corvenal::string FileNameOf(const char* key, unsigned flags);

} // namespace SReg
