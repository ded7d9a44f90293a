// A few native threads that a Batch keeps for its steps.
#include "gymcore/thread_pool.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sched.h>

namespace zoolab {

namespace {

// Steps follow each other within microseconds in a training loop: a worker waits this
// long spinning for the next one before it sleeps, and the caller for the last chunks.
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

constexpr std::uint64_t generation_of(std::uint64_t ticket) { return ticket >> 32; }
constexpr std::size_t end_of(std::uint64_t ticket) { return (ticket >> 16) & 0xFFFF; }
constexpr std::size_t next_of(std::uint64_t ticket) { return ticket & 0xFFFF; }

}  // namespace

namespace {

std::atomic<std::uint64_t> fork_count{0};

void on_fork_child() { fork_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t ThreadPool::forks() { return fork_count.load(std::memory_order_relaxed); }

std::size_t ThreadPool::cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

ThreadPool::ThreadPool(std::size_t threads) : shares_(threads > 0 ? threads : 1) {
    // Once, before any fork can leave a child without a pool's threads.
    static const int counted = pthread_atfork(nullptr, nullptr, on_fork_child);
    if (counted != 0) throw std::system_error(counted, std::generic_category(), "pthread_atfork");
    workers_.reserve(shares_.size() - 1);
    for (std::size_t k = 1; k < shares_.size(); ++k) {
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

void ThreadPool::take_chunks(std::uint64_t generation, std::size_t home) {
    const std::size_t count = size();
    // Counted once for its own share and once for the others', not at every chunk: the
    // count's line is every thread's. The own share's count comes before the others' shares
    // are read: where nothing is left in them, the job's last thread would end it only after
    // reading every one of their lines, which the other threads wrote last.
    std::size_t done = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (k == 1) count_finished(std::exchange(done, 0));
        std::atomic<std::uint64_t>& ticket = shares_[(home + k) % count].ticket;
        std::uint64_t seen = ticket.load(std::memory_order_acquire);
        while (generation_of(seen) == generation && next_of(seen) < end_of(seen)) {
            if (!ticket.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                continue;  // another thread took it, or the job is another: `seen` reread
            }
            // Taken while the job was this one, which cannot end before this thread counts
            // its chunks: its work and job are still those written before it was posted.
            work_(job_, next_of(seen));
            ++done;
            seen = ticket.load(std::memory_order_acquire);
        }
    }
    count_finished(done);
}

void ThreadPool::count_finished(std::size_t done) {
    if (done == 0) return;
    const std::size_t chunks = chunks_;
    // Sequentially consistent, as the caller's flag: either it sees the count whole before
    // it sleeps, or this thread sees it sleeping.
    if (finished_.fetch_add(done) + done == chunks && caller_sleeps_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
    }
}

void ThreadPool::run(ChunkWork work, void* job, std::size_t chunks) {
    if (chunks <= 1 || workers_.empty()) {
        for (std::size_t k = 0; k < chunks; ++k) work(job, k);
        return;
    }
    work_ = work;
    job_ = job;
    chunks_ = chunks;
    finished_.store(0, std::memory_order_relaxed);
    const std::uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
    const std::size_t count = size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t begin = chunks * k / count;
        const std::uint64_t end = chunks * (k + 1) / count;
        shares_[k].ticket.store(generation << 32 | end << 16 | begin, std::memory_order_release);
    }
    // Sequentially consistent, as the sleepers' count: either a worker about to sleep sees
    // the new job, or this thread sees it counted and wakes it.
    generation_.store(generation);
    if (sleepers_.load() != 0) {
        // Once a counted worker waits, or has seen the job: its count and its wait are one
        // step under the lock.
        {
            std::lock_guard<std::mutex> lock(mutex_);
        }
        wake_.notify_all();
    }
    take_chunks(generation, 0);
    auto finished = [&] { return finished_.load() == chunks; };
    if (!spin_until(finished)) {
        std::unique_lock<std::mutex> lock(mutex_);
        caller_sleeps_.store(true);
        done_.wait(lock, finished);
        caller_sleeps_.store(false, std::memory_order_relaxed);
    }
}

void ThreadPool::serve(std::size_t home) {
    std::uint64_t seen = 0;
    for (;;) {
        auto posted = [&] { return generation_.load() != seen; };
        if (!spin_until(posted)) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleepers_.fetch_add(1);
            wake_.wait(lock, posted);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load(std::memory_order_relaxed)) return;  // set before the last job was posted
        take_chunks(seen, home);
    }
}

}  // namespace zoolab
