// Checkpoint files: the fall-back from a bad current file to the backup, the
// rotation on writing, save-all copies, and writes that fail.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "stage1/stage1.h"

namespace fs = std::filesystem;

namespace {

// Each test runs in a fresh working directory with default checkpoint settings.
class CheckpointFiles : public testing::Test {
protected:
    void SetUp() override {
        saved_settings_ = settings;
        old_dir_ = fs::current_path();
        char tmpl[] = "/tmp/veltrim-ckpt-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::current_path(dir_);
        settings.selftest_level = 0;
        settings.save_all_state = 0;
        snprintf(settings.save_folder, sizeof settings.save_folder, "savefiles");
        settings.residue_text[0] = '\0';
    }
    void TearDown() override {
        fs::current_path(old_dir_);
        fs::remove_all(dir_);
        settings = saved_settings_;
    }

    static checkpoint_record make_record(int p, uint32_t mark, uint32_t iteration = 5001) {
        checkpoint_record r(p);
        for (int k = 0; k < r.residue_count(); ++k) r.residue()[k] = mark + static_cast<uint32_t>(k);
        r.trailer(ck_exponent) = static_cast<uint32_t>(p);
        r.trailer(ck_fft_length) = 4096;
        r.trailer(ck_iteration) = iteration;
        r.trailer(ck_stage) = 1;
        r.trailer(ck_b1) = 300;
        return r;
    }
    static void put_file(const std::string& name, const checkpoint_record& r, size_t drop = 0) {
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(r.words.data()),
                  static_cast<std::streamsize>(r.byte_size() - drop));
    }
    static std::string slurp(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string bytes(const checkpoint_record& r) {
        return {reinterpret_cast<const char*>(r.words.data()), r.byte_size()};
    }

    run_settings saved_settings_;
    fs::path old_dir_, dir_;
};

TEST_F(CheckpointFiles, ReadingFallsBackToTheBackup) {
    const std::string corrupt = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
    const std::string backup_corrupt = "\nThe backup appears to be corrupt. Restarting test.\n";
    struct read_case {
        const char* what;
        bool current, backup;  // which files exist
        int current_p;  // exponent written into the current file
        size_t current_short, backup_short;  // bytes missing
        std::string expected_err;
        uint32_t expected_mark;  // 0: a fresh record
    };
    const read_case cases[] = {
        {"only the backup: adopted silently", false, true, 61, 0, 0, "", 200},
        {"current valid", true, true, 61, 0, 0, "", 100},
        {"current of another exponent, same size", true, true, 59, 0, 0, corrupt, 200},
        {"both one byte short", true, true, 61, 1, 1, corrupt + backup_corrupt, 0},
        {"current short, no backup", true, false, 61, 1, 0, corrupt, 0},
        {"no files", false, false, 61, 0, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("c61s1");
        fs::remove("t61s1");
        if (c.current) put_file("c61s1", make_record(c.current_p, 100), c.current_short);
        if (c.backup) put_file("t61s1", make_record(61, 200), c.backup_short);
        testing::internal::CaptureStderr();
        const checkpoint_record r = read_stage1_checkpoint(61);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err);
        ASSERT_EQ(r.byte_size(), 108u);  // 27 words for p = 61
        EXPECT_EQ(r.trailer(ck_exponent), 61u);
        if (c.expected_mark == 0) {
            EXPECT_EQ(r.trailer(ck_iteration), 1u);
            EXPECT_EQ(r.trailer(ck_fft_length), 0u);
            EXPECT_EQ(r.trailer(ck_stage), 0u);
            EXPECT_EQ(r.trailer(ck_b1), 0u);
        } else {
            EXPECT_EQ(r.residue()[0], c.expected_mark);
            EXPECT_EQ(r.trailer(ck_iteration), 5001u);
        }
    }
}

TEST_F(CheckpointFiles, SecondWriteRotatesTheFirstToTheBackup) {
    const checkpoint_record first = make_record(61, 100), second = make_record(61, 200);
    ASSERT_TRUE(write_stage1_checkpoint(first, 61));
    EXPECT_EQ(slurp("c61s1"), bytes(first));
    EXPECT_FALSE(fs::exists("t61s1"));
    ASSERT_TRUE(write_stage1_checkpoint(second, 61));
    EXPECT_EQ(slurp("c61s1"), bytes(second));
    EXPECT_EQ(slurp("t61s1"), bytes(first));
    EXPECT_EQ(fs::file_size("c61s1"), 108u);
}

TEST_F(CheckpointFiles, SaveAllCopyFollowsTheState) {
    fs::create_directory("savefiles");
    snprintf(settings.residue_text, sizeof settings.residue_text, "0123456789abcdef");
    const checkpoint_record r = make_record(61, 100, 5001);
    EXPECT_EQ(save_all_copy_name(r, 61), "savefiles/s61.5001.0123456789abcdef.txt");
    for (int state : {0, 2, 1}) {
        settings.save_all_state = state;
        ASSERT_TRUE(write_stage1_checkpoint(r, 61));
        EXPECT_EQ(fs::exists("savefiles/s61.5001.0123456789abcdef.txt"), state == 1) << state;
    }
    EXPECT_EQ(slurp("savefiles/s61.5001.0123456789abcdef.txt"), bytes(r));
    // A copy that cannot be made is not reported and does not fail the checkpoint.
    fs::remove_all("savefiles");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(write_stage1_checkpoint(r, 61));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CheckpointFiles, SelfTestTouchesNoFile) {
    put_file("c61s1", make_record(61, 100));
    settings.selftest_level = 1;
    EXPECT_EQ(read_stage1_checkpoint(61).trailer(ck_iteration), 1u);
    EXPECT_TRUE(write_stage1_checkpoint(make_record(61, 300), 61));
    EXPECT_FALSE(fs::exists("t61s1"));
    EXPECT_EQ(slurp("c61s1"), bytes(make_record(61, 100)));
}

// A full disk: the write stops part way. The partial file must not become the
// current record; the previous one is current again and reads back.
TEST_F(CheckpointFiles, WriteThatFailsPartWayKeepsThePreviousRecord) {
    const int p = 100003;  // 3151 words: larger than the file size limit below
    const checkpoint_record first = make_record(p, 100), second = make_record(p, 200);
    ASSERT_TRUE(write_stage1_checkpoint(first, p));
    testing::internal::CaptureStderr();
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(write_stage1_checkpoint(second, p) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write checkpoint.\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "failure reported";
    EXPECT_EQ(slurp("c100003s1"), bytes(first));
    testing::internal::CaptureStderr();
    const checkpoint_record back = read_stage1_checkpoint(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(back.residue()[0], 100u);
    // The next good write goes on as usual.
    ASSERT_TRUE(write_stage1_checkpoint(second, p));
    EXPECT_EQ(slurp("c100003s1"), bytes(second));
    EXPECT_EQ(slurp("t100003s1"), bytes(first));
}

// The current name cannot be created at all (a directory stands there and the
// rotation cannot move it): reported, no save-all copy, and the run goes on.
TEST_F(CheckpointFiles, UncreatableCurrentFileIsReported) {
    fs::create_directories("c61s1/x");
    fs::create_directories("t61s1/x");
    fs::create_directory("savefiles");
    settings.save_all_state = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_stage1_checkpoint(make_record(61, 100), 61));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write checkpoint.\n");
    EXPECT_TRUE(fs::is_empty("savefiles"));
}

TEST_F(CheckpointFiles, StageTwoRecordIsAdoptedWithItsB1) {
    checkpoint_record stage1 = make_record(61, 100);
    stage1.trailer(ck_stage) = 2;
    settings.b1 = 5000;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_stage2_checkpoint(61, stage1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No stage 2 checkpoint.\n");
    EXPECT_EQ(stage1.residue()[0], 100u);

    checkpoint_record saved = make_record(61, 700);
    saved.trailer(ck_stage) = 2;
    saved.trailer(ck_b1) = 1000;
    saved.trailer(ck_b2) = 90000;
    ASSERT_TRUE(write_stage2_checkpoint(saved, 61));
    EXPECT_TRUE(fs::exists("c61s2"));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(read_stage2_checkpoint(61, stage1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stage 2 checkpoint found.\n");
    EXPECT_EQ(stage1.residue()[0], 700u);
    EXPECT_EQ(stage1.trailer(ck_b2), 90000u);
    EXPECT_EQ(settings.b1, 1000);

    // A record that asks for a B1 extension (stage 3) looks for no stage-2 file.
    stage1 = make_record(61, 100);
    stage1.trailer(ck_stage) = 3;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_stage2_checkpoint(61, stage1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
