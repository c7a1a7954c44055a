// A loopback HTTP peer that answers every request with a fixed head and then
// hands out its body a few bytes at a time: a drip, a reply that never ends,
// an answer that stops short and stays open. It gives up on a connection
// after a minute, so a client that never ends its request fails its test
// rather than hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

struct DripPlan {
    std::string head;         // status line and header block, sent at once
    std::string body;         // then sent `step` bytes every `intervalMs`
    std::size_t step = 1;
    int intervalMs = 100;
    bool endless = false;     // the body repeats for ever
    bool holdOpen = false;    // after the body the connection stays open
};

class DripServer {
public:
    explicit DripServer(DripPlan plan) : m_plan(std::move(plan))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 16);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_accept = std::thread([this] { Accept(); });
    }
    ~DripServer()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_accept.join();
        for (std::thread& t : m_connections)
            t.join();
    }
    DripServer(const DripServer&) = delete;
    DripServer& operator=(const DripServer&) = delete;

    std::string Url(const std::string& path = "/drip") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int Requests() const { return m_requests; }

    // Waits until `n` connections have ended (the client went, or the server
    // gave up on it); the body bytes each was sent, in the order they ended.
    std::vector<std::size_t> Ended(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::minutes(2), [&] { return m_ended.size() >= n; });
        return m_ended;
    }
    // True when the server gave up on a connection that the client kept.
    bool GaveUp() const { return m_gaveUp; }

private:
    void Accept()
    {
        while (!m_stop) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace_back([this, c] { Serve(c); });
        }
    }

    // Reads the request's header block (a POST body is left unread).
    static bool ReadRequest(int c)
    {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whether the client has closed its side.
    static bool ClientGone(int c, int waitMs)
    {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return false;
        char buf[4096];
        return recv(c, buf, sizeof buf, MSG_DONTWAIT) <= 0;
    }

    void Serve(int c)
    {
        std::size_t sent = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        auto pastDeadline = [&] { return std::chrono::steady_clock::now() > deadline || m_stop; };
        bool gone = !ReadRequest(c);
        if (!gone) {
            ++m_requests;
            gone = send(c, m_plan.head.data(), m_plan.head.size(), MSG_NOSIGNAL) < 0;
        }
        const std::string& body = m_plan.body;
        std::size_t at = 0;
        while (!gone && !pastDeadline() && (m_plan.endless || at < body.size())) {
            if (at == body.size())
                at = 0;
            std::size_t n = std::min(m_plan.step, body.size() - at);
            if (send(c, body.data() + at, n, MSG_NOSIGNAL) <= 0) {
                gone = true;
                break;
            }
            at += n;
            sent += n;
            gone = ClientGone(c, m_plan.intervalMs);
        }
        while (!gone && m_plan.holdOpen && !pastDeadline())
            gone = ClientGone(c, 100);
        if (!gone && m_plan.holdOpen)
            m_gaveUp = true;
        if (!gone && m_plan.endless)
            m_gaveUp = true;
        close(c);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended.push_back(sent);
        m_cv.notify_all();
    }

    DripPlan m_plan;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_gaveUp{false};
    std::atomic<int> m_requests{0};
    std::thread m_accept;
    std::vector<std::thread> m_connections;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::size_t> m_ended;
};

} // namespace TestSupport
