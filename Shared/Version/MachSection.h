// Finds a named section in an executable file and reads it as text.
//
// Mach-O images, thin or universal, are read as their load commands say.
// ELF files, the native executables here, are read through their section
// headers: ELF has no segment names, so a segment name stands for the kind of
// segment an allocated section is loaded into: "__TEXT" the read-only one,
// "__DATA" the writable one; any other segment name matches nothing.
//
// Every failure writes one line to standard error.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

bool FindMachSection(std::istream& in, const char* segment, const char* section, uint64_t& offset, uint32_t& size);
// Appends the section's bytes up to its first zero byte.
bool ReadMachSection(std::string& out, std::istream& in, const char* segment, const char* section);
