#include "fused/team.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

namespace fused {

namespace {

using clock = std::chrono::steady_clock;

// How long a waiter polls before it sleeps on the futex. At a barrier (and where the caller
// waits for the end of a job) every member is working and the last one comes within a
// fraction of a pass, so the waiters poll for up to a millisecond: a sleep and its wake-up
// (tens of microseconds on a virtual machine, and on the path of every member) stay out of
// each squaring. (Eight threads at 4608K and 7168K, about 70 us of polling against 1 ms,
// interleaved in one process: 2 to 4 % faster, and a tenth of the context switches.)
// Between jobs the caller may be away for long, so members poll briefly before they sleep.
constexpr clock::duration k_barrier_poll = std::chrono::microseconds(1000);
constexpr clock::duration k_job_poll = std::chrono::microseconds(100);
// After this much polling a waiter also yields its CPU between polls, so that on a machine
// with fewer CPUs than members the one being waited for can run.
constexpr clock::duration k_poll_before_yield = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

// A sleeper counts itself before it re-reads the word and sleeps; a waker changes the word
// before it reads the count. Both are sequentially consistent, so either the sleeper sees
// the change or the waker sees the sleeper.
void team::wait_for_change(std::atomic<uint32_t>& word, uint32_t seen, clock::duration poll) {
    const clock::time_point start = clock::now();
    for (;;) {
        // The clock is read once every 32 polls (a pause takes tens of nanoseconds).
        for (int i = 0; i < 32; ++i) {
            if (word.load(std::memory_order_acquire) != seen) return;
            cpu_relax();
        }
        const clock::duration waited = clock::now() - start;
        if (waited >= poll) break;
        if (waited >= k_poll_before_yield) sched_yield();
    }
    sleepers_.fetch_add(1);
    while (word.load() == seen)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    sleepers_.fetch_sub(1);
}

void team::bump(std::atomic<uint32_t>& word) {
    word.fetch_add(1);
    if (sleepers_.load() > 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

team::team(int size) : size_(size < 1 ? 1 : size) {
    for (int m = 1; m < size_; ++m) threads_.emplace_back([this, m] { work(m); });
}

team::~team() {
    stop_ = true;
    bump(start_);
    for (std::thread& t : threads_) t.join();
}

void team::work(int member) {
    uint32_t seen = 0;
    for (;;) {
        wait_for_change(start_, seen, k_job_poll);
        seen = start_.load(std::memory_order_acquire);
        if (stop_) return;
        call_(job_, member);
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) bump(done_);
    }
}

void team::run_job(void* job, trampoline call) {
    if (size_ == 1) {
        call(job, 0);
        return;
    }
    job_ = job;
    call_ = call;
    running_.store(size_, std::memory_order_relaxed);
    const uint32_t done = done_.load(std::memory_order_relaxed);
    bump(start_);
    call(job, 0);
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) bump(done_);
    wait_for_change(done_, done, k_barrier_poll);
}

void team::barrier() {
    if (size_ == 1) return;
    const uint32_t gen = passed_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
        arrived_.store(0, std::memory_order_relaxed);
        bump(passed_);
        return;
    }
    wait_for_change(passed_, gen, k_barrier_poll);
}

}  // namespace fused
