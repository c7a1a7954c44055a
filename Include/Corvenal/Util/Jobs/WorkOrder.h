// A work order: a set of jobs and the connections that feed one job's output
// to an input of another, checked and submitted as a whole.
#pragma once

#include "Corvenal/Util/Jobs/Job.h"

#include <vector>

namespace Corvenal::Jobs {

class JobController;

class WorkOrder {
public:
    // Returns the job's index.
    int AddJob(RefPtr<Job> job);
    // Null outside the list.
    RefPtr<Job> GetJob(int index) const;
    // Refuses bad indexes, an input the target lacks, a second outgoing
    // connection of the source and a target input that is connected or set.
    bool Connect(int source, int target, int input);
    // The target of the source's connection, -1 when none.
    int GetNextJob(int source) const;
    bool IsInputConnected(int target, int input) const;
    // Whether following the connections from start meets a job twice.
    bool CheckForCycle(int start) const;
    // No cycle, and every input either set or fed by exactly one connection.
    bool Validate() const;
    // Links each connection's source job to its target job and input.
    void BuildJobGraph();
    // Validates, builds the graph and submits the jobs that are ready.
    bool SubmitTo(JobController& controller);

private:
    struct Connection {
        int source;
        int target;
        int input;
    };

    bool IsSource(int index) const { return GetNextJob(index) >= 0; }

    std::vector<RefPtr<Job>> m_jobs;
    std::vector<Connection> m_connections;
};

} // namespace Corvenal::Jobs
