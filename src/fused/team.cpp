#include "fused/team.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace fused {

namespace {

// About 2 to 10 microseconds of polling before a waiter sleeps.
constexpr int k_spins = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

// A sleeper counts itself before it re-reads the word and sleeps; a waker changes the word
// before it reads the count. Both are sequentially consistent, so either the sleeper sees
// the change or the waker sees the sleeper.
void team::wait_for_change(std::atomic<uint32_t>& word, uint32_t seen) {
    for (int i = 0; i < k_spins; ++i) {
        if (word.load(std::memory_order_acquire) != seen) return;
        cpu_relax();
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
        wait_for_change(start_, seen);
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
    wait_for_change(done_, done);
}

void team::barrier() {
    if (size_ == 1) return;
    const uint32_t gen = passed_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
        arrived_.store(0, std::memory_order_relaxed);
        bump(passed_);
        return;
    }
    wait_for_change(passed_, gen);
}

}  // namespace fused
