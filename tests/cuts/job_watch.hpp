#pragma once
// Jobs as the page sees them in the clip and waiting-cut tests, and a way to wait for one to end.

#include "cuts/jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavre::test {

struct JobWatch {
    // Shared with the list's sink: a job's last change may be published after the test saw it.
    struct Published {
        std::mutex mutex;
        std::vector<Job> jobs;
    };
    std::shared_ptr<Published> published = std::make_shared<Published>();
    std::shared_ptr<JobList> list = std::make_shared<JobList>([p = published](const Job& j) {
        std::lock_guard lock(p->mutex);
        p->jobs.push_back(j);
    });

    // The job's end as the page got it (published after the change itself).
    Job wait_end(const std::string& id)
    {
        for (int i = 0; i < 2400; ++i) {
            {
                std::lock_guard lock(published->mutex);
                for (const Job& j : published->jobs)
                    if (j.id == id && j.status != "working")
                        return j;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "job " << id << " didn't end";
        return {};
    }
    // The job's steps in the order shown, repeats folded.
    std::vector<std::string> steps(const std::string& id)
    {
        std::lock_guard lock(published->mutex);
        std::vector<std::string> out;
        for (const Job& j : published->jobs)
            if (j.id == id && (out.empty() || out.back() != j.step))
                out.push_back(j.step);
        return out;
    }
    // Every progress value published for the job, in order.
    std::vector<double> progress(const std::string& id)
    {
        std::lock_guard lock(published->mutex);
        std::vector<double> out;
        for (const Job& j : published->jobs)
            if (j.id == id && j.progress)
                out.push_back(*j.progress);
        return out;
    }
};

} // namespace kavre::test
