// A few native threads that a Batch keeps for its steps, each running one share of a job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zoolab {

// A job's work on one share: it runs on a thread of the pool and must neither throw nor
// touch a Python object.
using ShareWork = void (*)(void* job, std::size_t share) noexcept;

class ThreadPool {
public:
    // Up to `threads` - 1 workers beside the calling thread (fewer if the system gives fewer).
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();  // stops and joins the workers
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The threads a job can run on, the caller's among them.
    std::size_t size() const { return workers_.size() + 1; }

    // work(job, k) for every share k < shares (at most size()), share 0 on the calling
    // thread; returns once all are done.
    void run(ShareWork work, void* job, std::size_t shares);

private:
    void serve(std::size_t share);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<std::uint64_t> generation_{0};  // one more for every job
    std::atomic<std::size_t> remaining_{0};     // workers yet to finish this job
    ShareWork work_ = nullptr;
    void* job_ = nullptr;
    std::size_t shares_ = 0;
    std::atomic<bool> stop_{false};
};

}  // namespace zoolab
