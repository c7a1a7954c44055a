// Debian's nginx on a free loopback port with a configuration of the test's own.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace TestSupport {

inline const char* k_nginx = "/usr/sbin/nginx";

inline bool HaveNginx() { return access(k_nginx, X_OK) == 0; }

// A loopback port that refuses connections for as long as this lives: bound,
// never listening, so no other server can take it meanwhile.
class ClosedPort {
public:
    ClosedPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~ClosedPort() { close(m_fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port that was free a moment ago.
inline int FreePort() { return ClosedPort().Port(); }

inline bool PortAnswers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class NginxServer {
public:
    // serverBody is the inside of the server block; the folder holds the
    // configuration, the logs and nginx's temporary folders.
    NginxServer(const std::string& folder, const std::string& serverBody) : m_folder(folder)
    {
        m_port = FreePort();
        std::ofstream conf(folder + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\npid " << folder << "/nginx.pid;\n"
             << "error_log " << folder << "/error.log;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  client_body_temp_path " << folder << "/tmp-body;\n"
             << "  proxy_temp_path " << folder << "/tmp-proxy;\n"
             << "  fastcgi_temp_path " << folder << "/tmp-fcgi;\n"
             << "  uwsgi_temp_path " << folder << "/tmp-uwsgi;\n"
             << "  scgi_temp_path " << folder << "/tmp-scgi;\n"
             << "  log_format probe '$request_method|$uri|$http_range|$http_cookie|$http_if_modified_since|"
                "$content_type|$http_expect|$http_accept_encoding|$request_body';\n"
             << "  access_log " << folder << "/access.log probe;\n"
             << "  server {\n    listen 127.0.0.1:" << m_port << ";\n"
             << serverBody << "\n  }\n}\n";
        conf.close();
        std::string confPath = folder + "/nginx.conf";
        std::string errPath = folder + "/error.log";
        const char* argv[] = {k_nginx, "-e", errPath.c_str(), "-c", confPath.c_str(), nullptr};
        // nginx must never outlive the test or hold ctest's output pipe: it dies
        // with the process that started it and writes nothing to our streams.
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            execv(k_nginx, const_cast<char**>(argv));
            _exit(127);
        }
        if (m_pid < 0) {
            m_pid = 0;
            return;
        }
        for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             !PortAnswers(m_port) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~NginxServer() { Kill(); }

    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }

    bool Running() const { return m_pid > 0 && PortAnswers(m_port); }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Settles the log first, so no line of an earlier request lands after.
    void ClearLog() const
    {
        Settle();
        truncate((m_folder + "/access.log").c_str(), 0);
    }

    // Returns once every request answered so far is in the access log. A client
    // may have the whole answer before nginx writes its line; nginx (a single
    // process here) writes it before it takes the next request, so a request of
    // our own that is logged comes after all of them.
    bool Settle() const
    {
        static std::atomic<int> s_mark{0};
        std::string uri = "/.settled-" + std::to_string(getpid()) + "-" + std::to_string(++s_mark);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        std::string request = "GET " + uri + " HTTP/1.0\r\n\r\n";
        ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        char buf[4096];
        while (ok && recv(fd, buf, sizeof buf, 0) > 0) {
        }
        if (fd >= 0)
            close(fd);
        return ok && !LogLine(uri).empty();
    }
    std::string ErrorLog() const { return Slurp(m_folder + "/error.log"); }

    // The last access-log line for the path; nginx writes it once the request is done.
    std::string LogLine(const std::string& uri) const
    {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             std::chrono::steady_clock::now() < end;) {
            std::istringstream in(Slurp(m_folder + "/access.log"));
            std::string line, found;
            while (std::getline(in, line)) {
                size_t bar = line.find('|');
                if (bar != std::string::npos && line.compare(bar + 1, uri.size() + 1, uri + "|") == 0)
                    found = line;
            }
            if (!found.empty())
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    // Ranges of the requests answered so far, once the log has settled.
    std::vector<std::string> Ranges(const std::string& prefix) const
    {
        Settle();
        return Ranges(m_folder, prefix);
    }

    // The Range headers of the logged requests whose path begins with the
    // prefix, in log order ("" for a request without one).
    static std::vector<std::string> Ranges(const std::string& folder, const std::string& prefix)
    {
        std::vector<std::string> out;
        std::istringstream in(Slurp(folder + "/access.log"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            std::string part;
            while (std::getline(ss, part, '|'))
                f.push_back(part);
            if (f.size() > 2 && f[1].rfind(prefix, 0) == 0)
                out.push_back(f[2]);
        }
        return out;
    }

private:
    static std::string Slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_folder;
    int m_port = 0;
    pid_t m_pid = 0;
};

} // namespace TestSupport
