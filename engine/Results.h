// The agent's answers: one result class a kind of command, each filled by the
// answer readers from the agent's JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/Command.h"

namespace Kestrel {

// Holds what came back for one command. The base keeps a copy of that command with an error code,
// a done flag and a text, and each derived class adds the values of its own kind of answer. A
// result starts out empty (error code 0, not done) and is filled through setters, then read
// through getters. Copying is deleted here, which also rules out moving for the whole family, so
// results are handed around by pointer or reference. The virtual destructor lets an owner delete
// any of them through a CommandResult pointer.
class CommandResult {
public:
    explicit CommandResult(const Command& command) : m_command(command) {}
    virtual ~CommandResult() = default;
    CommandResult(const CommandResult&) = delete;
    CommandResult& operator=(const CommandResult&) = delete;

    // The reference points into this result, so it must not outlive it.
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

// Base of the answers that report how far a job has come. The constructor and destructor are only
// declared here because Impl is incomplete in this header, and unique_ptr needs the complete type
// to delete it.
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

// This class has its own Impl beside the one in ProgressResult. The nested name hides the base's,
// and both m_impl members are private, so progress and error are reachable only through the base's
// methods.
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
    // Returns a copy, as GetSystemRequirements does, so changing the returned container does not
    // change the result.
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
    // Unscoped with a fixed int32_t base, so a State converts to an integer by itself, but an
    // integer needs a cast to become a State.
    enum State : int32_t {
        // The agent's own states, in the order the reader numbers them.
        StateUnknown = 0,
        // The numbers noted beside the values do not rise with them: 1007 stands next to 1 and
        // 1001 next to 2. One cannot be computed from the other by subtracting a base, so a
        // mapping has to name each pair.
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

// Adds no data to ProgressResult. Its separate type is what tells it from
// CancelUpdateProgressResult, and the inherited constructor stays explicit.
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

// GetErrorCode and SetErrorCode hide the base's methods of the same name and are not virtual, so
// the static type of the expression picks the function. Called on an InstallResult they are the
// ones below; called through a CommandResult reference to the same object they use the base's
// m_errorCode. Code that handles results by base reference must cast first to get the install's
// code.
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

// Keeps its one string directly instead of behind an Impl, so the implicit destructor is enough.
// The string is empty until SetAuthorizationCode is called.
class AgentPresentResult : public CommandResult {
public:
    explicit AgentPresentResult(const Command& command) : CommandResult(command) {}

    std::string GetAuthorizationCode() const { return m_authorization; }
    void SetAuthorizationCode(const std::string& code) { m_authorization = code; }

private:
    std::string m_authorization;
};

// It is also an AgentPresentResult, so a dynamic_cast to that type succeeds for both; code that
// tells them apart has to test for this class first.
class AgentStatusResult : public AgentPresentResult {
public:
    using AgentPresentResult::AgentPresentResult;

    // Plain public fields, with no link to the ProgressResult family. Both start at zero, so a
    // zero alone does not show that a value was set.
    int32_t state = 0;
    double progress = 0.0;
};

// No values of its own: the outcome is in the base's error code, done flag and text. The same
// holds for CancelResult, QuitResult and RemoveResult.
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

// Carries an exception as a value, so that a failure can be handed over like another answer and
// thrown later by whoever reads it.
class ErrorResult : public CommandResult {
public:
    explicit ErrorResult(const Command& command) : CommandResult(command) {}

    const EngineException& GetEngineException() const { return m_exception; }
    // Stores by value as a plain EngineException; if e is of a derived class, the derived part is
    // lost.
    void SetEngineException(const EngineException& e) { m_exception = e; }
    // Throws a copy, so the exception stays valid even if this result is destroyed while the stack
    // unwinds. The stored one remains, and the call can be repeated. If none was set, the
    // default-constructed one is thrown.
    [[noreturn]] void ThrowException() const { throw m_exception; }

private:
    EngineException m_exception;
};

} // namespace Kestrel
