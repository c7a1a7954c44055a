// The value types of the version service: four-part version numbers, product
// and component codes, installed components and the patch service's reply.
#pragma once

#include "Corvenal/Memory.h"

#include <cstdint>
#include <list>
#include <map>

namespace Version {

class Quad {
public:
    constexpr Quad() : m_parts{-1, -1, -1, -1} {}
    constexpr Quad(int a, int b, int c, int d) : m_parts{a, b, c, d} {}
    explicit Quad(const int* parts) : m_parts{parts[0], parts[1], parts[2], parts[3]} {}
    Quad(const Quad&) = default;
    Quad& operator=(const Quad&) = default;

    int& operator[](int i) { return m_parts[i]; }
    const int& operator[](int i) const { return m_parts[i]; }

    bool IsOK() const { return m_parts[0] >= 0 && m_parts[1] >= 0 && m_parts[2] >= 0 && m_parts[3] >= 0; }
    void Clear(int value) { m_parts[0] = m_parts[1] = m_parts[2] = m_parts[3] = value; }
    void ToArray(int* out) const;

    static int Compare(const Quad& a, const Quad& b);
    // "%d.%d.%d.%d" with the formatted-input rules; the invalid value unless
    // all four numbers are read, fit an int and are not negative.
    static Quad Parse(const char* text);
    Corvenal::string String() const;

    static const Quad k_invalid;

private:
    int m_parts[4];
};

inline bool operator==(const Quad& a, const Quad& b) { return Quad::Compare(a, b) == 0; }
inline bool operator!=(const Quad& a, const Quad& b) { return Quad::Compare(a, b) != 0; }
inline bool operator<(const Quad& a, const Quad& b) { return Quad::Compare(a, b) == -1; }
inline bool operator<=(const Quad& a, const Quad& b) { return Quad::Compare(a, b) != 1; }
inline bool operator>(const Quad& a, const Quad& b) { return Quad::Compare(a, b) == 1; }
inline bool operator>=(const Quad& a, const Quad& b) { return Quad::Compare(a, b) != -1; }

// Reads up to four "%d" numbers separated by dots into parts, as sscanf with
// "%d.%d.%d.%d" would, and returns how many were read. A number that does not
// fit an int ends the scan. Parts not read are left as they were.
int ScanVersionNumbers(const char* text, int* parts);

class FourCC {
public:
    FourCC(const char* text);
    FourCC(const Corvenal::string& text) : FourCC(text.c_str()) {}
    FourCC(char c0, char c1, char c2, char c3) : m_code{c0, c1, c2, c3, '\0'} {}
    FourCC(const FourCC&) = default;
    FourCC& operator=(const FourCC&) = default;

    // First character in the highest byte; the characters are taken unsigned.
    uint32_t AsInt() const;
    Corvenal::string AsString() const;
    const char* Chars() const { return m_code; } // the five characters

    bool operator==(const FourCC& other) const { return AsInt() == other.AsInt(); }
    bool operator!=(const FourCC& other) const { return !(*this == other); }
    bool operator<(const FourCC& other) const { return AsInt() < other.AsInt(); }
    // True when the text has at most four characters and the code, up to its
    // first NUL, is a prefix of it.
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

private:
    char m_code[5];
};

class Component {
public:
    Component(const FourCC& product, const FourCC& component, const Corvenal::string& path,
              const Corvenal::string& version)
        : m_product(product), m_component(component), m_path(path), m_version(version)
    {
    }
    Component(const Component&) = default;
    Component& operator=(const Component&) = default;

    // By product code, then component code; path and version take no part.
    bool operator<(const Component& other) const
    {
        if (m_product != other.m_product)
            return m_product < other.m_product;
        return m_component < other.m_component;
    }

    FourCC m_product;
    FourCC m_component;
    Corvenal::string m_path;
    Corvenal::string m_version;
};

using ComponentList = std::list<Component>;

// The patch service's answer, one text per component.
class Reply : public std::map<Component, Corvenal::string> {
public:
    Reply() = default;
};

} // namespace Version
