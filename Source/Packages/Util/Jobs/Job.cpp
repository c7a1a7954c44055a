/*
 * Holds one unit of work with its reference-counted inputs and output, and passes the output along
 * a chain. MonitoredExecute records success or failure, and ForwardOutput must come after it,
 * since it uses that record to fill the next job's input.
 */
#include "Corvenal/Util/Jobs/Job.h"

#include <algorithm>

namespace Corvenal::Jobs {

Job::Job(int numInputs) : m_numInputs(std::clamp(numInputs, 0, k_maxInputs)) {}

Job::~Job()
{
    for (JobData*& input : m_inputs)
        if (input)
            input->Release();
    if (m_output)
        m_output->Release();
}

bool Job::IsReady() const
{
    for (int k = 0; k < m_numInputs; ++k)
        if (!m_inputs[k])
            return false;
    return true;
}

bool Job::IsInputSet(int k) const { return k >= 0 && k < m_numInputs && m_inputs[k]; }

JobData* Job::GetInputData(int k) const { return k >= 0 && k < k_maxInputs ? m_inputs[k] : nullptr; }

void Job::SetInputData(int k, JobData* data)
{
    if (k < 0 || k >= k_maxInputs)
        return;
    // AddRef comes before Release so that setting the object already held can't destroy it.
    if (data)
        data->AddRef();
    if (m_inputs[k])
        m_inputs[k]->Release();
    m_inputs[k] = data;
}

void Job::SetOutputData(JobData* data)
{
    if (data)
        data->AddRef();
    if (m_output)
        m_output->Release();
    m_output = data;
}

void Job::ConnectTo(RefPtr<Job> next, int input)
{
    m_next = std::move(next);
    m_nextInput = input;
}

bool Job::MonitoredExecute()
{
    // A job handed a failure fails without calling Execute, and ForwardOutput then passes the
    // failure on.
    m_succeeded = m_propagatingFailure ? false : Execute();
    return m_succeeded;
}

RefPtr<Job> Job::ForwardOutput()
{
    if (!m_next || m_nextInput < 0 || m_nextInput >= k_maxInputs)
        return nullptr;
    if (m_succeeded && m_output) {
        m_next->SetInputData(m_nextInput, m_output);
        // The next job took its own reference, so this one is dropped and cleared to stop the
        // destructor from releasing it again.
        m_output->Release();
        m_output = nullptr;
    } else {
        // The empty input makes the next job ready; the flag keeps it from running.
        m_next->SetInputData(m_nextInput, new JobData());
        m_next->m_propagatingFailure = true;
    }
    return m_next;
}

} // namespace Corvenal::Jobs
