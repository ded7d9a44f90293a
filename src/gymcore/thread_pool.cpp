// A few native threads that a Batch keeps for its steps.
#include "gymcore/thread_pool.hpp"

#include <chrono>
#include <system_error>

namespace zoolab {

namespace {

// Steps follow each other within microseconds in a training loop: a worker waits this
// long spinning for the next one before it sleeps, and the caller for the workers.
constexpr std::chrono::microseconds kSpin{50};

template <typename Ready>
bool spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) {
    workers_.reserve(threads > 0 ? threads - 1 : 0);
    for (std::size_t k = 1; k < threads; ++k) {
        try {
            workers_.emplace_back([this, k] { serve(k); });
        } catch (const std::system_error&) {
            break;  // fewer threads than asked: the ones started share the work
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::run(ShareWork work, void* job, std::size_t shares) {
    if (shares <= 1 || workers_.empty()) {
        for (std::size_t k = 0; k < shares; ++k) work(job, k);
        return;
    }
    work_ = work;
    job_ = job;
    shares_ = shares;
    remaining_.store(workers_.size(), std::memory_order_relaxed);
    {
        // Under the lock, so that a worker about to sleep sees the new job or is woken.
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    work(job, 0);
    auto finished = [this] { return remaining_.load(std::memory_order_acquire) == 0; };
    if (!spin_until(finished)) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, finished);
    }
}

void ThreadPool::serve(std::size_t share) {
    std::uint64_t seen = 0;
    for (;;) {
        auto posted = [&] { return generation_.load(std::memory_order_acquire) != seen; };
        if (!spin_until(posted)) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, posted);
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_relaxed)) return;  // set before the last job was posted
        if (share < shares_) work_(job_, share);
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

}  // namespace zoolab
