// The CPUs this process may run on: the CPUs of its affinity mask (taskset,
// a container's cpuset), fewer when a cgroup CPU quota allows less time than
// that. Every default thread count of the host device starts from this number,
// not from the CPUs of the machine: a team larger than the CPUs it may use waits
// at every barrier for members that are not running.
#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_config.h"

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The whitespace-separated words of a text.
std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool has_word(const std::string& comma_list, const std::string& word) {
    std::istringstream in(comma_list);
    for (std::string w; std::getline(in, w, ',');)
        if (w == word) return true;
    return false;
}

// A positive number of a cgroup file, 0 for "max", -1 or anything unreadable.
long long positive_number(const std::string& word) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(word.c_str(), &end, 10);
    return end != word.c_str() && *end == '\0' && errno == 0 && v > 0 ? v : 0;
}

// CPUs a quota of `quota` microseconds per `period` gives, rounded up (a quota
// of 1.5 CPUs keeps two threads busy most of the time); 0 when there is none.
int quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long cpus = (quota + period - 1) / period;
    return cpus < INT_MAX ? static_cast<int>(cpus) : INT_MAX;
}

// The quota of one cgroup folder: cpu.max ("<quota> <period>" or "max <period>")
// on cgroup v2, cpu.cfs_quota_us and cpu.cfs_period_us on v1.
int folder_limit(const std::string& folder, bool v2) {
    if (v2) {
        const std::vector<std::string> w = words_of(file_text(folder + "/cpu.max"));
        return w.size() == 2 ? quota_cpus(positive_number(w[0]), positive_number(w[1])) : 0;
    }
    const std::vector<std::string> quota = words_of(file_text(folder + "/cpu.cfs_quota_us"));
    const std::vector<std::string> period = words_of(file_text(folder + "/cpu.cfs_period_us"));
    return quota.size() == 1 && period.size() == 1 ? quota_cpus(positive_number(quota[0]), positive_number(period[0]))
                                                   : 0;
}

// The smallest quota from the cgroup folder up to the mount point: a quota of
// any ancestor binds the process as well.
int hierarchy_limit(const std::string& mount_point, const std::string& relative, bool v2) {
    int limit = 0;
    std::string rel = relative;
    for (;;) {
        const int here = folder_limit(mount_point + rel, v2);
        if (here > 0 && (limit == 0 || here < limit)) limit = here;
        if (rel.empty() || rel == "/") break;
        const size_t slash = rel.rfind('/');
        rel = slash == std::string::npos || slash == 0 ? "" : rel.substr(0, slash);
    }
    return limit;
}

// The cgroup path of a hierarchy below its mount: the process's path with the
// mount's own root taken off (a container sees its cgroup as the mount's root).
std::string below_mount(const std::string& path, const std::string& mount_root) {
    if (mount_root == "/" || mount_root.empty()) return path;
    if (path.compare(0, mount_root.size(), mount_root) == 0) return path.substr(mount_root.size());
    return "";
}

}  // namespace

int cgroup_cpu_limit(const std::string& mountinfo, const std::string& cgroups) {
    // The process's cgroup per hierarchy: "0::<path>" (v2), "<id>:<controllers>:<path>" (v1).
    std::string v2_path, v1_path;
    bool v2_found = false, v1_found = false;
    std::istringstream cg(cgroups);
    for (std::string line; std::getline(cg, line);) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2_path = path;
            v2_found = true;
        } else if (has_word(controllers, "cpu")) {
            v1_path = path;
            v1_found = true;
        }
    }
    // The mounts: "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <super options>".
    int limit = 0;
    std::istringstream mi(mountinfo);
    for (std::string line; std::getline(mi, line);) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string> front = words_of(line.substr(0, dash));
        const std::vector<std::string> back = words_of(line.substr(dash + 3));
        if (front.size() < 5 || back.empty()) continue;
        const bool v2 = back[0] == "cgroup2";
        const bool v1 = back[0] == "cgroup" && back.size() >= 3 && has_word(back[2], "cpu");
        if (!(v2 && v2_found) && !(v1 && v1_found)) continue;
        const std::string rel = below_mount(v2 ? v2_path : v1_path, front[3]);
        const int here = hierarchy_limit(front[4], rel == "/" ? "" : rel, v2);
        if (here > 0 && (limit == 0 || here < limit)) limit = here;
    }
    return limit;
}

int affinity_cpus() {
    // Room for every CPU the system can have; the first guess serves up to 1024.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const bool got = sched_getaffinity(0, size, set) == 0;
        const int count = got ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got) return count;
        if (errno != EINVAL) break;
    }
    return 0;
}

int usable_cpus() {
    int cpus = affinity_cpus();
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    const int quota = cgroup_cpu_limit(file_text("/proc/self/mountinfo"), file_text("/proc/self/cgroup"));
    if (quota > 0 && (cpus <= 0 || quota < cpus)) cpus = quota;
    return cpus > 0 ? cpus : 1;
}
