// An in-process HTTP server on 127.0.0.1: routes are added first, then Run.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace TestSupport {

class LoopbackServer {
public:
    ~LoopbackServer()
    {
        // Without Run there is no thread to join. stop must come first, as join waits for
        // listen_after_bind to return.
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    httplib::Server& Routes() { return m_server; }
    void Run()
    {
        // Binding here, before the thread starts, makes Port and Url valid once Run returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Callers may send requests as soon as Run returns.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace TestSupport
