// End-to-end helpers: a fresh temporary working directory and a runner that
// starts the Veltrim binary in it and captures both streams and the exit code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir_test.h"

namespace e2e {

struct run_result {
    int code = -1000;  // exit code (0..255), or -signal when killed
    std::string out;
    std::string err;
};

// A fresh working directory for a run of the binary, removed with everything in
// it at the end; the files in it written and read whole.
class work_dir : public temp_dir {
public:
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path() / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path() / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path() / name); }
};

// The lines of a text, each with its line end (the last one may have none).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end + 1 - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

struct run_options {
    std::string stdin_text;
    std::vector<std::string> env;  // extra NAME=value entries
    // Once `trigger` appears on stdout (or `err_trigger` on stderr), calls
    // `on_trigger` if set and then sends `signal` (0: none).
    int signal = 0;
    std::string trigger;
    std::string err_trigger;
    std::function<void()> on_trigger;
    double timeout_s = 600;
    // A limit on the size of every file the program writes (RLIMIT_FSIZE, bytes;
    // 0: none): a write beyond it lands in part, as on a disk that fills.
    long file_size_limit = 0;
};

// Options that stop a run with SIGINT once `trigger` appears on its standard output.
inline run_options stop_at(const std::string& trigger) {
    run_options o;
    o.signal = SIGINT;
    o.trigger = trigger;
    return o;
}

// Runs the binary with args in dir. Transforms are planned by estimate so that
// fresh directories start quickly.
inline run_result run(const work_dir& dir, const std::vector<std::string>& args,
                      const run_options& opt = {}) {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr)) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        setenv("VELTRIM_FFT_PLANNING", "estimate", 0);
        for (const auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
        if (opt.file_size_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
            const rlimit limit{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VELTRIM_BINARY));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VELTRIM_BINARY, argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    if (!opt.stdin_text.empty()) {
        ssize_t w = write(pin[1], opt.stdin_text.data(), opt.stdin_text.size());
        (void)w;
    }
    close(pin[1]);
    run_result r;
    bool signalled = false;
    const auto start = std::chrono::steady_clock::now();
    pollfd fds[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
        const bool triggered = (!opt.trigger.empty() && r.out.find(opt.trigger) != std::string::npos) ||
                               (!opt.err_trigger.empty() && r.err.find(opt.err_trigger) != std::string::npos);
        if (!signalled && triggered) {
            if (opt.on_trigger) opt.on_trigger();
            if (opt.signal) kill(pid, opt.signal);
            signalled = true;
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > opt.timeout_s) kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

}  // namespace e2e
