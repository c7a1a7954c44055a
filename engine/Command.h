// A request to the agent client and the exception it throws.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>

namespace Kestrel {

// Names an operation and carries its parameters and uid. A result keeps a command too, and
// message_cast reads the error flag through it to tell a failure from an answer.
class Command {
public:
    // What each operation sends is the agent client's table.
    enum Operation : uint32_t {
        // The type of a default-built command. The numbers are set by hand and skip 16, so no code
        // may count on a range without gaps.
        None = 0,
        AgentStatus = 1,
        InstallGame = 2,
        InstallGameAgain = 3,
        InstallStatus = 4,
        UpdateStatus = 5,
        CancelInstallStatus = 6,
        CancelUpdateStatus = 7,
        GamePresent = 8,
        RemoveGame = 9,
        RemoveStatus = 10,
        UpdateGame = 11,
        LaunchGame = 12,
        ResolveUpdateConflict = 13,
        ResolveLaunchConflict = 14,
        QuitGame = 15,
        CancelInstall = 17,
        CancelUpdate = 18,
        GetOptions = 19,
        SetDownloadOptions = 20,
        CheckKestrelUpdate = 21,
        KestrelUpdateStatus = 22,
    };
    using Params = std::map<std::string, std::string>;

    Command() = default;
    // Text and map are taken by value and moved in, so a caller's temporaries are not copied.
    explicit Command(Operation type, std::string uid = {}, Params params = {})
        : m_type(type), m_params(std::move(params)), m_uid(std::move(uid))
    {
    }

    Operation GetType() const { return m_type; }
    void SetType(Operation type) { m_type = type; }
    const Params& GetParams() const { return m_params; }
    void SetParam(const std::string& key, const std::string& value) { m_params[key] = value; }
    // Tells a parameter set to the empty text from an absent one, which GetParam cannot.
    bool HasParam(const std::string& key) const { return m_params.count(key) != 0; }
    // The empty text when absent.
    std::string GetParam(const std::string& key) const;
    const std::string& GetUid() const { return m_uid; }
    void SetUid(const std::string& uid) { m_uid = uid; }
    // Zero in every command a caller builds; a non-zero low byte in a result's
    // copy marks that result as an ErrorResult.
    uint32_t GetErrorFlag() const { return m_error; }
    // message_cast tests the low byte alone: 0x01 marks an error, 0x100 does not.
    void SetErrorFlag(uint32_t flag) { m_error = flag; }

private:
    Operation m_type = None;
    Params m_params;
    std::string m_uid;
    uint32_t m_error = 0;
};

class EngineException : public std::exception {
public:
    enum Type : int32_t {
        NoFailure = 0,
        UnknownFailure = 1,
        ConnectionTimeout = 3,
        CouldNotConnect = 4,
        HttpError = 5,
        JsonError = 6,
        MissingData = 7,
    };

    EngineException() = default;
    explicit EngineException(int32_t type) : m_type(type) {}
    EngineException(int32_t type, std::string message) : m_type(type), m_message(std::move(message)) {}

    int32_t GetExceptionType() const { return m_type; }
    // Points into m_message, so it is valid only while the exception lives; without a message it
    // is an empty text, not null.
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    // An int32_t rather than Type, so codes outside the enum can be carried.
    int32_t m_type = 0;
    std::string m_message;
};

} // namespace Kestrel
