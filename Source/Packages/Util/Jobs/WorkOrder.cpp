/*
 * Collects jobs and the links between them, checks the graph and submits the jobs that can start.
 * AddJob returns the indices Connect takes, and links are only recorded until SubmitTo validates
 * them and joins the jobs. A job feeds at most one other job but may be fed by several, one per
 * input.
 */
#include "Corvenal/Util/Jobs/WorkOrder.h"

#include "Corvenal/Util/Jobs/JobController.h"

namespace Corvenal::Jobs {

int WorkOrder::AddJob(RefPtr<Job> job)
{
    m_jobs.push_back(std::move(job));
    return static_cast<int>(m_jobs.size()) - 1;
}

RefPtr<Job> WorkOrder::GetJob(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_jobs.size()))
        return nullptr;
    return m_jobs[static_cast<size_t>(index)];
}

bool WorkOrder::Connect(int source, int target, int input)
{
    RefPtr<Job> from = GetJob(source);
    RefPtr<Job> to = GetJob(target);
    if (!from || !to || input < 0 || input >= to->GetNumInputs())
        return false;
    // A job has room for a single next job, and an input may have a single supplier, either a link
    // or data set beforehand.
    if (IsSource(source) || IsInputConnected(target, input) || to->IsInputSet(input))
        return false;
    m_connections.push_back(Connection{source, target, input});
    return true;
}

int WorkOrder::GetNextJob(int source) const
{
    for (const Connection& c : m_connections)
        if (c.source == source)
            return c.target;
    return -1;
}

bool WorkOrder::IsInputConnected(int target, int input) const
{
    for (const Connection& c : m_connections)
        if (c.target == target && c.input == input)
            return true;
    return false;
}

bool WorkOrder::CheckForCycle(int start) const
{
    std::vector<bool> seen(m_jobs.size(), false);
    // With one outgoing link per job this walk is a single path. For 0 to 1 to 0 it marks 0 and 1,
    // then meets 0 again.
    for (int at = start; at >= 0 && at < static_cast<int>(m_jobs.size()); at = GetNextJob(at)) {
        if (seen[static_cast<size_t>(at)])
            return true;
        seen[static_cast<size_t>(at)] = true;
    }
    return false;
}

bool WorkOrder::Validate() const
{
    for (int i = 0; i < static_cast<int>(m_jobs.size()); ++i) {
        const RefPtr<Job>& job = m_jobs[static_cast<size_t>(i)];
        if (!job || CheckForCycle(i))
            return false;
        // Equal answers mean the input has no supplier, so the job would never be ready, or has
        // two, so forwarded output would replace the preset data.
        for (int k = 0; k < job->GetNumInputs(); ++k)
            if (job->IsInputSet(k) == IsInputConnected(i, k))
                return false;
    }
    return true;
}

void WorkOrder::BuildJobGraph()
{
    for (const Connection& c : m_connections)
        m_jobs[static_cast<size_t>(c.source)]->ConnectTo(m_jobs[static_cast<size_t>(c.target)], c.input);
}

bool WorkOrder::SubmitTo(JobController& controller)
{
    if (!Validate())
        return false;
    BuildJobGraph();
    // Gathered in full before the first submit, so a job whose input is forwarded by a concurrent
    // Pump isn't picked up here as well.
    std::vector<RefPtr<Job>> ready;
    for (const Connection& c : m_connections) {
        const RefPtr<Job>& source = m_jobs[static_cast<size_t>(c.source)];
        if (source->IsReady())
            ready.push_back(source);
    }
    // Jobs that feed no other job are submitted too (else a lone job would
    // never run); jobs fed by others are not ready yet and come by forwarding.
    for (int i = 0; i < static_cast<int>(m_jobs.size()); ++i) {
        const RefPtr<Job>& job = m_jobs[static_cast<size_t>(i)];
        if (!IsSource(i) && job->IsReady())
            ready.push_back(job);
    }
    for (const RefPtr<Job>& job : ready)
        controller.SubmitJob(job);
    return true;
}

} // namespace Corvenal::Jobs
