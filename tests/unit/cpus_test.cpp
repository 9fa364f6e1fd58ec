// The CPUs the host device counts for its default thread counts: the affinity
// mask of the process (taskset), and the cgroup CPU quotas above it.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host_config.h"
#include "platform/platform.h"
#include "temp_dir_test.h"

namespace {

// Files of a fake cgroup tree, relative to the temporary folder.
struct cgroup_file {
    const char* path;
    const char* text;
};

struct cgroup_case {
    const char* name;
    // "@" in these stands for the temporary folder.
    const char* mountinfo;
    const char* cgroups;
    std::vector<cgroup_file> files;
    int cpus;  // 0: no quota
};

std::string with_root(std::string text, const std::string& root) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
    return text;
}

TEST(CgroupCpuLimit, SmallestQuotaOfTheProcessesCgroupAndItsAncestors) {
    const char* v2_mount = "30 23 0:26 / @/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const char* v1_mount = "31 23 0:27 / @/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
    const char* both_mounts =
        "31 23 0:27 / @/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "30 23 0:26 / @/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const cgroup_case cases[] = {
        {"v2 without a quota", v2_mount, "0::/jobs/a\n", {{"unified/jobs/a/cpu.max", "max 100000\n"}}, 0},
        {"v2 quota of 1.5 CPUs rounds up", v2_mount, "0::/jobs/a\n",
         {{"unified/jobs/a/cpu.max", "150000 100000\n"}}, 2},
        {"v2 quota of a parent binds a child without one", v2_mount, "0::/jobs/a\n",
         {{"unified/jobs/a/cpu.max", "max 100000\n"}, {"unified/jobs/cpu.max", "300000 100000\n"}}, 3},
        {"v2 the smaller of child and parent", v2_mount, "0::/jobs/a\n",
         {{"unified/jobs/a/cpu.max", "100000 100000\n"}, {"unified/jobs/cpu.max", "400000 100000\n"}}, 1},
        {"v1 without a quota", v1_mount, "3:cpuset:/\n2:cpu,cpuacct:/box\n",
         {{"cpu/box/cpu.cfs_quota_us", "-1\n"}, {"cpu/box/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1 quota", v1_mount, "2:cpu,cpuacct:/box\n",
         {{"cpu/box/cpu.cfs_quota_us", "250000\n"}, {"cpu/box/cpu.cfs_period_us", "100000\n"}}, 3},
        // A container sees its own cgroup as the root of the mount.
        {"v2 in a container", "30 23 0:26 /lxc/c1 @/unified rw - cgroup2 cgroup2 rw\n", "0::/lxc/c1\n",
         {{"unified/cpu.max", "200000 100000\n"}}, 2},
        {"hybrid: the smaller of v1 and v2", both_mounts,
         "2:cpu,cpuacct:/\n0::/\n",
         {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"},
          {"unified/cpu.max", "200000 100000\n"}},
         2},
        {"a v1 mount of other controllers only", "31 23 0:27 / @/mem rw - cgroup cgroup rw,memory\n",
         "4:memory:/\n", {{"mem/cpu.cfs_quota_us", "100000\n"}, {"mem/cpu.cfs_period_us", "100000\n"}}, 0},
        {"unreadable quota files", v2_mount, "0::/\n", {{"unified/cpu.max", "garbage\n"}}, 0},
    };
    for (const cgroup_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string root = dir.path().string();
        for (const cgroup_file& f : c.files) {
            const std::filesystem::path p = dir / f.path;
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << f.text;
        }
        EXPECT_EQ(cgroup_cpu_limit(with_root(c.mountinfo, root), c.cgroups), c.cpus);
    }
}

// The affinity mask of the calling thread, restored when the object goes.
class affinity_guard {
public:
    affinity_guard() { sched_getaffinity(0, sizeof saved_, &saved_); }
    ~affinity_guard() { sched_setaffinity(0, sizeof saved_, &saved_); }
    // Keeps only the first CPU of the mask.
    bool keep_one() {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return sched_setaffinity(0, sizeof one, &one) == 0;
        }
        return false;
    }

private:
    cpu_set_t saved_{};
};

// Under taskset -c 7 the machine's 15 CPUs used to be counted: the defaults and
// -info's multiProcessorCount now count the one CPU the process may use.
TEST(UsableCpus, AffinityMaskSetsTheDefaultThreadCount) {
    const char* omp = std::getenv("OMP_NUM_THREADS");
    const std::optional<std::string> saved_omp = omp ? std::optional<std::string>(omp) : std::nullopt;
    unsetenv("OMP_NUM_THREADS");
    {
        affinity_guard affinity;
        ASSERT_TRUE(affinity.keep_one());
        EXPECT_EQ(affinity_cpus(), 1);
        EXPECT_EQ(usable_cpus(), 1);
        platform_configure(platform_options{0, 0, 0, -1});
        EXPECT_EQ(host_thread_count(), 1);
        EXPECT_EQ(host_executor_threads(4608 * 1024), 1);
        cudaDeviceProp prop{};
        ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
        EXPECT_EQ(prop.multiProcessorCount, 1);
        // An explicit count is taken as it is.
        platform_configure(platform_options{3, 0, 0, -1});
        EXPECT_EQ(host_thread_count(), 3);
    }
    if (saved_omp) setenv("OMP_NUM_THREADS", saved_omp->c_str(), 1);
    platform_configure(platform_options{0, 0, 0, -1});
}

}  // namespace
