// The setup program's client of the agent's local HTTP JSON interface.
#pragma once

#include "engine/Message.h"

#include <memory>

namespace Kestrel {

class AgentInterface {
public:
    virtual ~AgentInterface() = default;
    virtual bool Perform(const Command& command, Message& message) = 0;
};

class AgentClient : public AgentInterface {
public:
    // Runs the agent status check to its end (which may start the agent).
    AgentClient(const char* processPath, const char* locale);
    ~AgentClient() override;
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    // Sends the command's request and reads the answer into the message.
    // Types without a request return false and send nothing.
    bool Perform(const Command& command, Message& message) override;
    // The status check again.
    virtual bool StartAgent();
    virtual void StopAgent();
    // One probe of the agent; refreshes the token.
    virtual bool AgentRunning();
    // One probe that also reports the agent's own update; state 404 when the
    // agent could not be reached, 400 on another failure.
    virtual void AgentUpdateStatus(double& progress, int& state, int& unused);

    // What the agent's last answer to a GET was (a probe or a request), for
    // the polls that must tell a broken answer from a good one.
    struct AnswerFacts {
        bool completed = false; // an HTTP exchange finished, whatever its status
        bool timedOut = false;  // the agent took the request but its answer never came whole
        long status = 0;
        bool parsed = false;   // the body is a JSON object
        bool hasState = false; // with a number "state"
        double state = 0;
    };
    const AnswerFacts& LastAnswer() const;

    // The port requests go to (the status check's).
    int GetPort() const;
    std::string GetToken() const;

    struct Internal;

private:
    std::unique_ptr<Internal> m_internal;
};

} // namespace Kestrel
