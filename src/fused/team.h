// A fixed team of threads for the fused executor: the caller is member 0, the others wait
// for work between operations. A waiter polls (at a barrier for up to a millisecond, between
// jobs for a tenth of that, yielding its CPU after the first microseconds) and then sleeps on
// a futex, so a team that is not working takes no processor time, and a loaded machine loses
// little to threads that wait for a descheduled member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace fused {

class team {
public:
    explicit team(int size);
    ~team();
    team(const team&) = delete;
    team& operator=(const team&) = delete;

    int size() const { return size_; }
    // Runs job(member) on every member, the caller as member 0; returns when all are done.
    template <class F>
    void run(F&& job) {
        run_job(&job, [](void* f, int member) { (*static_cast<F*>(f))(member); });
    }
    // Every member waits here until all have arrived (inside a job only).
    void barrier();

private:
    using trampoline = void (*)(void*, int);
    void run_job(void* job, trampoline call);
    void work(int member);
    void wait_for_change(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::steady_clock::duration poll);
    void bump(std::atomic<uint32_t>& word);  // changes the word and wakes its sleepers

    int size_;
    std::vector<std::thread> threads_;
    void* job_ = nullptr;  // the callable of the job in progress
    trampoline call_ = nullptr;
    std::atomic<uint32_t> start_{0};  // generation of the job
    std::atomic<int> running_{0};  // members still in the job
    std::atomic<uint32_t> done_{0};  // bumped when the last member leaves
    std::atomic<int> arrived_{0};  // members at the barrier
    std::atomic<uint32_t> passed_{0};  // generation of the barrier
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace fused
