// The setup program's failures. Each class stands for one error the user may
// see: a fixed code selects a row of the error table, which names the error's
// identifier and the localization keys of its texts.
//
// Exceptions are made with new and thrown as BootstrapperException*; the
// handler that catches one owns it and deletes it.
#pragma once

#include <exception>
#include <string>

#include "Corvenal/Memory.h"

namespace Bootstrapper {

namespace Error {

struct ErrorInfo {
    const char* identifier;
    const char* titleKey;
    const char* bodyKey;
    const char* urlKey;
};

// Indexed by code; row 0 holds empty texts.
constexpr int k_errorCount = 19;
extern const ErrorInfo errors[k_errorCount];

} // namespace Error

class BootstrapperException : public virtual std::exception {
public:
    BootstrapperException() = default;
    ~BootstrapperException() override = default;

    virtual int code() const { return 1; }
    // The localized title. The text lives in the exception and stays valid
    // until the next call or the exception's end.
    const char* what() const noexcept override;
    virtual std::string body() const;
    virtual const char* uid() const;
    // The key's localized text.
    virtual std::string cstr(const char* key) const;
    virtual const Error::ErrorInfo* ei() const;

    // Makes and throws the class of the code (2 to 18; 9, 10 and 11 with an
    // empty text); any other code throws the generic exception.
    [[noreturn]] static void throwException(int code);

protected:
    mutable std::string m_text;
};

// Carries a text (usually a path) that the title may show in place of its "%s".
class BootstrapperExceptionStr : public virtual BootstrapperException {
public:
    explicit BootstrapperExceptionStr(const char* text) : m_detail(text ? text : "") {}
    const char* what() const noexcept override;
    const char* text() const { return m_detail.c_str(); }

private:
    Corvenal::string m_detail;
};

// Carries a detail number reported by the agent.
class BootstrapperExceptionInt : public virtual BootstrapperException {
public:
    explicit BootstrapperExceptionInt(int details) : m_details(details) {}
    int details() const { return m_details; }

private:
    int m_details;
};

class ClientInstallFailedException : public virtual BootstrapperException {};

class UpdateFailureException : public virtual BootstrapperExceptionInt {
public:
    explicit UpdateFailureException(int details) : BootstrapperExceptionInt(details) {}
};

class UpdateImpededException : public virtual BootstrapperExceptionInt {
public:
    explicit UpdateImpededException(int details) : BootstrapperExceptionInt(details) {}
};

class BadConnectionException : public virtual BootstrapperException {
public:
    int code() const override { return 2; }
};

class ServerErrorException : public virtual BootstrapperException {
public:
    int code() const override { return 3; }
};

class AgentMissingException : public virtual BootstrapperException {
public:
    int code() const override { return 4; }
};

class ClientMissingException : public virtual BootstrapperException {
public:
    int code() const override { return 5; }
};

class DownloadFailedException : public virtual BootstrapperException {
public:
    int code() const override { return 6; }
};

class AgentLaunchFailedException : public virtual BootstrapperException {
public:
    int code() const override { return 7; }
};

class ExtractionFailedException : public virtual BootstrapperException {
public:
    int code() const override { return 8; }
};

class IOFailedException : public virtual BootstrapperExceptionStr {
public:
    explicit IOFailedException(const char* text) : BootstrapperExceptionStr(text) {}
    int code() const override { return 9; }
};

class DirectoryCreationFailedException : public virtual BootstrapperExceptionStr {
public:
    explicit DirectoryCreationFailedException(const char* path) : BootstrapperExceptionStr(path) {}
    int code() const override { return 10; }
};

class FileCreationFailedException : public virtual BootstrapperExceptionStr {
public:
    explicit FileCreationFailedException(const char* path) : BootstrapperExceptionStr(path) {}
    int code() const override { return 11; }
};

class ClientLaunchFailedException : public virtual BootstrapperException {
public:
    int code() const override { return 12; }
};

class ClientUpdateFailedException : public virtual BootstrapperException {
public:
    int code() const override { return 13; }
};

class WriteFileException : public virtual BootstrapperException {
public:
    int code() const override { return 14; }
};

class OpenFileException : public virtual BootstrapperException {
public:
    int code() const override { return 15; }
};

// With a folder: the title names it after the text, "(folder)".
class InsufficientDiskException : public virtual BootstrapperException {
public:
    InsufficientDiskException() = default;
    explicit InsufficientDiskException(const char* folder) : m_folder(folder ? folder : "") {}
    int code() const override { return 16; }
    const char* what() const noexcept override;
    const char* folder() const { return m_folder.c_str(); }

private:
    std::string m_folder;
};

// The error number means the volume (or the user's quota) is full.
bool IsDiskFullError(int error);

class FailedToElevateException : public virtual BootstrapperException {
public:
    int code() const override { return 17; }
};

class SetupLaunchFailedException : public virtual BootstrapperException {
public:
    int code() const override { return 18; }
};

// The help link of an error: "http://<region>.<help host>/GTAL/<region>/setup/error/<identifier>".
std::string GetErrorUrl(const char* region, const char* identifier);

} // namespace Bootstrapper
