// A temporary folder for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace TestSupport {

class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string of its own. After the call it holds the name of the folder just made.
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            std::abort();
        m_path = tmpl;
    }
    ~TempFolder()
    {
        // With an error_code, remove_all reports filesystem errors here instead of throwing, and
        // an exception leaving a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy's destructor would remove the folder while the first object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

inline std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so a caller cannot tell it from an empty
    // file.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Polls until the file exists; false after the time limit.
inline bool WaitForFile(const std::string& path, int limitMs = 10000)
{
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (std::filesystem::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A recorder's file: its argument vector, one NUL after each argument.
inline std::vector<std::string> SplitRecord(const std::string& record)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < record.size()) {
        std::size_t end = record.find('\0', pos);
        if (end == std::string::npos)
            end = record.size();
        out.push_back(record.substr(pos, end - pos));
        // Stepping past the NUL keeps empty arguments: "a\0\0b\0" gives "a", "" and "b". A last
        // argument without its NUL is kept too.
        pos = end + 1;
    }
    return out;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // m_had tells a variable that was unset from one that was set to an empty text.
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

// Counts calls made on other threads (exit callbacks) and waits for them.
class CallCounter {
public:
    static void Callback(void* self) { static_cast<CallCounter*>(self)->Signal(); }
    void Signal()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        // With the lock still held, a waiter cannot see the new count, return and destroy the
        // counter before notify_all is done.
        m_cv.notify_all();
    }
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count runs from construction, so calls made before the wait are included. After ten
        // seconds the result is whatever the condition then says.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_count >= n; });
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

} // namespace TestSupport
