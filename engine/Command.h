// The values that pass between the setup program and the agent client: a
// command, the message that owns its answer, the answers and the exception.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Kestrel {

class Command {
public:
    // What each operation sends is the agent client's table.
    enum Operation : uint32_t {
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
    explicit Command(Operation type, std::string uid = {}, Params params = {})
        : m_type(type), m_params(std::move(params)), m_uid(std::move(uid))
    {
    }

    Operation GetType() const { return m_type; }
    void SetType(Operation type) { m_type = type; }
    const Params& GetParams() const { return m_params; }
    void SetParam(const std::string& key, const std::string& value) { m_params[key] = value; }
    bool HasParam(const std::string& key) const { return m_params.count(key) != 0; }
    // The empty text when absent.
    std::string GetParam(const std::string& key) const;
    const std::string& GetUid() const { return m_uid; }
    void SetUid(const std::string& uid) { m_uid = uid; }
    // Zero in every command a caller builds; a non-zero low byte in a result's
    // copy marks that result as an ErrorResult.
    uint32_t GetErrorFlag() const { return m_error; }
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
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    int32_t m_type = 0;
    std::string m_message;
};

class CommandResult {
public:
    explicit CommandResult(const Command& command) : m_command(command) {}
    virtual ~CommandResult() = default;
    CommandResult(const CommandResult&) = delete;
    CommandResult& operator=(const CommandResult&) = delete;

    const Command& GetCommand() const { return m_command; }
    Command& GetCommand() { return m_command; }
    int32_t GetErrorCode() const { return m_errorCode; }
    void SetErrorCode(int32_t code) { m_errorCode = code; }
    bool IsDone() const { return m_done; }
    void SetDone(bool done) { m_done = done; }
    std::string GetText() const { return m_text; }
    void SetText(const std::string& text) { m_text = text; }

private:
    Command m_command;
    int32_t m_errorCode = 0;
    bool m_done = false;
    std::string m_text;
};

class ProgressResult : public CommandResult {
public:
    explicit ProgressResult(const Command& command);
    ~ProgressResult() override;

    double GetProgress() const;
    void SetProgress(double progress);
    bool HasError() const;
    void SetError(bool error);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class UpdateProgressResult : public ProgressResult {
public:
    using Requirements = std::map<std::string, std::string>;

    explicit UpdateProgressResult(const Command& command);
    ~UpdateProgressResult() override;

    int32_t GetState() const;
    void SetState(int32_t state);
    bool IsPlayable() const;
    void SetPlayable(bool playable);
    int64_t GetSize() const;
    void SetSize(int64_t size);
    int64_t GetBaseBytes() const;
    void SetBaseBytes(int64_t bytes);
    std::vector<double> GetTresholds() const;
    void SetThresholds(const std::vector<double>& thresholds);
    // The first value given for a key stays.
    void AddSystemRequirement(const std::string& key, const std::string& value);
    Requirements GetSystemRequirements() const;
    bool HasSystemRequirements() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class KestrelUpdateProgressResult : public ProgressResult {
public:
    enum State : int32_t {
        // The agent's own states, in the order the reader numbers them.
        StateUnknown = 0,
        StateWaiting = 1,  // 1007
        StateUpdating = 2, // 1001
        StateApplying = 3, // 1003
        StateDone = 4,     // 1004
        StateImpeded = 5,  // 1100
    };

    explicit KestrelUpdateProgressResult(const Command& command);
    ~KestrelUpdateProgressResult() override;

    bool IsCritical() const;
    void SetCritical(bool critical);
    bool IsUpdated() const;
    void SetUpdated(bool updated);
    State GetState() const;
    void SetState(State state);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CancelInstallProgressResult : public ProgressResult {
public:
    using ProgressResult::ProgressResult;
};

class CancelUpdateProgressResult : public ProgressResult {
public:
    using ProgressResult::ProgressResult;
};

class CheckKestrelUpdateResult : public CommandResult {
public:
    explicit CheckKestrelUpdateResult(const Command& command);
    ~CheckKestrelUpdateResult() override;

    bool HasUpdate() const;
    void SetUpdate(bool update);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class GamePresentResult : public CommandResult {
public:
    explicit GamePresentResult(const Command& command);
    ~GamePresentResult() override;

    bool IsPresent() const;
    void SetPresent(bool present);
    int32_t GetCurrentVersion() const;
    void SetCurrentVersion(int32_t version);
    std::string GetLocation() const;
    void SetLocation(const std::string& location);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class GetOptionsResult : public CommandResult {
public:
    explicit GetOptionsResult(const Command& command);
    ~GetOptionsResult() override;

    bool IsP2PEnabled() const;
    bool IgnoreSpeedTest() const;
    bool BackFillWhilePlaying() const;
    bool BackFillAfterQuitting() const;
    void SetP2PEnabled(bool on);
    void SetIgnoreSpeedTest(bool on);
    void SetBackFillWhilePlaying(bool on);
    void SetBackFillAfterQuitting(bool on);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class InstallResult : public CommandResult {
public:
    explicit InstallResult(const Command& command);
    ~InstallResult() override;

    bool IsValid() const;
    void SetValid(bool valid);
    int64_t GetRequiredSpace() const;
    void SetRequiredSpace(int64_t bytes);
    // The install's own error code, apart from the result's.
    int32_t GetErrorCode() const;
    void SetErrorCode(int32_t code);
    std::string GetAuthenticationURL() const;
    void SetAuthenticationURL(const std::string& url);
    std::string GetAuthenticationKey() const;
    void SetAuthenticationKey(const std::string& key);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class UpdateResult : public CommandResult {
public:
    explicit UpdateResult(const Command& command);
    ~UpdateResult() override;

    bool IsRunning() const;
    void SetRunning(bool running);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class LaunchResult : public CommandResult {
public:
    explicit LaunchResult(const Command& command);
    ~LaunchResult() override;

    bool IsLaunched() const;
    void SetLaunched(bool launched);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class AgentPresentResult : public CommandResult {
public:
    explicit AgentPresentResult(const Command& command) : CommandResult(command) {}

    std::string GetAuthorizationCode() const { return m_authorization; }
    void SetAuthorizationCode(const std::string& code) { m_authorization = code; }

private:
    std::string m_authorization;
};

class AgentStatusResult : public AgentPresentResult {
public:
    using AgentPresentResult::AgentPresentResult;

    int32_t state = 0;
    double progress = 0.0;
};

class SetOptionsResult : public CommandResult {
public:
    using CommandResult::CommandResult;
};

class CancelResult : public CommandResult {
public:
    using CommandResult::CommandResult;
};

class QuitResult : public CommandResult {
public:
    using CommandResult::CommandResult;
};

class RemoveResult : public CommandResult {
public:
    using CommandResult::CommandResult;
};

class ErrorResult : public CommandResult {
public:
    explicit ErrorResult(const Command& command) : CommandResult(command) {}

    const EngineException& GetEngineException() const { return m_exception; }
    void SetEngineException(const EngineException& e) { m_exception = e; }
    [[noreturn]] void ThrowException() const { throw m_exception; }

private:
    EngineException m_exception;
};

// Owns at most one result. Copying hands the result over and leaves the
// source empty; assignment exchanges the two messages' results.
class Message {
public:
    Message() = default;
    Message(const Message& other) : m_result(std::move(const_cast<Message&>(other).m_result)) {}
    Message& operator=(const Message& other)
    {
        swap(const_cast<Message&>(other));
        return *this;
    }
    ~Message() = default;

    void swap(Message& other) { m_result.swap(other.m_result); }
    bool IsEmpty() const { return !m_result; }
    CommandResult* Get() const { return m_result.get(); }
    void Reset(std::unique_ptr<CommandResult> result) { m_result = std::move(result); }

private:
    std::unique_ptr<CommandResult> m_result;
};

// Makes a T for the command in the message; whatever the message held before
// is destroyed. The pointer stays valid while the message holds this result.
template <class T>
T* CreateCommandResult(const Command& command, Message& message)
{
    auto made = std::make_unique<T>(command);
    T* result = made.get();
    Message fresh;
    fresh.Reset(std::move(made));
    message = fresh; // exchange: the temporary takes the old result away
    return result;
}

// The held result as T. An empty message throws MissingData with an empty
// text; a result carrying the error flag throws its exception; a result of
// another class throws MissingData rather than being reinterpreted.
template <class T>
T* message_cast(const Message& message)
{
    CommandResult* held = message.Get();
    if (!held)
        throw EngineException(EngineException::MissingData);
    if (held->GetCommand().GetErrorFlag() & 0xff) {
        if (auto* error = dynamic_cast<ErrorResult*>(held))
            error->ThrowException();
        throw EngineException(EngineException::MissingData, "Result type mismatch");
    }
    T* typed = dynamic_cast<T*>(held);
    if (!typed)
        throw EngineException(EngineException::MissingData, "Result type mismatch");
    return typed;
}

} // namespace Kestrel
