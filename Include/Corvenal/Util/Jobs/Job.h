// Jobs: small units of work with up to four reference-counted inputs and one
// output, linked into chains that pass each job's output to the next job.
#pragma once

#include "Corvenal/Lock.h"

namespace Corvenal::Jobs {

// The base of every job input and output.
class JobData : public Lock::RefCounted {
public:
    ~JobData() override = default;
};

// One pointer holding one reference.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_p) {}
    RefPtr(RefPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~RefPtr()
    {
        if (m_p)
            m_p->Release();
    }
    RefPtr& operator=(const RefPtr& other) { return *this = other.m_p; }
    RefPtr& operator=(RefPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }
    RefPtr& operator=(T* p)
    {
        // The new reference first, so assigning an object to itself keeps it.
        if (p)
            p->AddRef();
        T* old = m_p;
        m_p = p;
        if (old)
            old->Release();
        return *this;
    }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const RefPtr& other) const { return m_p == other.m_p; }
    bool operator==(const T* p) const { return m_p == p; }

private:
    T* m_p = nullptr;
};

class Job : public Lock::RefCounted {
public:
    static constexpr int k_maxInputs = 4;

    explicit Job(int numInputs);
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Does the work, fills the output and returns success.
    virtual bool Execute() = 0;
    // The class number that chooses the job's pool.
    virtual int GetJobClass() const = 0;
    // Every input is set.
    virtual bool IsReady() const;

    bool IsInputSet(int k) const;
    int GetNumInputs() const { return m_numInputs; }
    JobData* GetInputData(int k) const;
    JobData* GetOutputData() const { return m_output; }
    bool DidFail() const { return !m_succeeded; }
    bool IsPropagatingFailure() const { return m_propagatingFailure; }
    bool RunsInline() const { return m_runInline; }

    // Takes a reference on data and releases the old input k.
    void SetInputData(int k, JobData* data);
    void ConnectTo(RefPtr<Job> next, int input);
    // Execute, unless an input came from a failed job; returns success.
    bool MonitoredExecute();
    // Hands the output (or, after a failure, an empty input that carries the
    // failure on) to the next job and returns it; null without a next job.
    RefPtr<Job> ForwardOutput();

protected:
    // Takes a reference on data and releases the old output.
    void SetOutputData(JobData* data);

    int m_numInputs;
    JobData* m_inputs[k_maxInputs] = {};
    JobData* m_output = nullptr;
    RefPtr<Job> m_next;
    int m_nextInput = 0;
    bool m_runInline = false; // run on the pumping thread
    bool m_succeeded = true;
    bool m_propagatingFailure = false;
};

} // namespace Corvenal::Jobs
