// The message that owns the answer to a command, and the typed access to it.
#pragma once

#include <memory>
#include <utility>

#include "engine/Results.h"

namespace Kestrel {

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
