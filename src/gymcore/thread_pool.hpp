// A few native threads that a Batch keeps for its steps, taking a job's chunks in turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zoolab {

// A job's work on one chunk: it runs on a thread of the pool and must neither throw nor
// touch a Python object.
using ChunkWork = void (*)(void* job, std::size_t chunk) noexcept;

class ThreadPool {
public:
    // The most chunks a job can have.
    static constexpr std::size_t kMostChunks = 0xFFFF;

    // Up to `threads` - 1 workers beside the calling thread (fewer if the system gives fewer).
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();  // stops and joins the workers
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The threads a job can run on, the caller's among them.
    std::size_t size() const { return workers_.size() + 1; }

    // The cores this process may run on (at least 1).
    static std::size_t cores();

    // How many forks made this process from the one that made the first pool: a pool made
    // at another count has no threads here. Read at every step, where getpid() is a system
    // call (0.19 us here).
    static std::uint64_t forks();

    // work(job, k) once for every chunk k < chunks (at most kMostChunks), the calling thread
    // among those that run them; returns once all are done. Each thread takes the chunks of
    // its own contiguous share first (the environments it stepped last time, still in its
    // caches), then those left in the others' shares: a late or descheduled thread's chunks
    // are taken by the others instead of holding the job.
    void run(ChunkWork work, void* job, std::size_t chunks);

private:
    // One share's chunks, on a cache line of its own.
    struct alignas(64) Share {
        // The job's generation (bits 32 up), the share's end (16 to 31) and next chunk (0 to
        // 15), in one word: a chunk is taken by a compare-exchange that fails once the job is
        // another.
        std::atomic<std::uint64_t> ticket{0};
    };

    void serve(std::size_t home);
    // Runs chunks of the job of `generation` until none is left, from share `home` on.
    void take_chunks(std::uint64_t generation, std::size_t home);
    // Adds `done` chunks to the job's count, waking the caller if they were its last.
    void count_finished(std::size_t done);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<Share> shares_;  // one per thread
    // Each on a cache line of its own: the idle workers keep reading the generation, every
    // chunk adds to the count, and every chunk reads the job.
    alignas(64) std::atomic<std::uint64_t> generation_{0};  // the job's, posted once its shares are written
    alignas(64) std::atomic<std::size_t> finished_{0};      // chunks of this job done
    // Who sleeps rather than spins: only then does a post or the job's end take the mutex,
    // whose line would otherwise move between the threads at every step.
    alignas(64) std::atomic<std::size_t> sleepers_{0};  // workers waiting on wake_
    std::atomic<bool> caller_sleeps_{false};            // the caller waiting on done_
    alignas(64) std::size_t chunks_ = 0;
    ChunkWork work_ = nullptr;  // written before the job is posted
    void* job_ = nullptr;
    std::atomic<bool> stop_{false};
};

}  // namespace zoolab
