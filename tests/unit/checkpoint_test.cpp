// Checkpoint files: the fall-back from a bad current file to the backup, the
// rotation on writing, save-all copies, writes that fail, and the CRC that makes
// a damaged record fall back too; the stage-1 check files that rotate with the
// stage-1 checkpoints.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "residue/residue.h"
#include "config_guard.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"
#include "temp_dir_test.h"

namespace fs = std::filesystem;

namespace {

// Each test runs in a fresh working directory with default checkpoint settings.
class CheckpointFiles : public temp_dir_test {
protected:
    // The base class runs first because the settings below belong to a test that already has its
    // own directory. The self-test level must be 0, since at level 1 the checkpoint functions
    // neither read nor write files and the tests here would have nothing to look at.
    void SetUp() override {
        temp_dir_test::SetUp();
        config_guard::set([](run_config& c) {
            c.selftest_level = 0;
            c.keep_stage1_save_file = 0;
            snprintf(c.save_folder, sizeof c.save_folder, "savefiles");
        });
        // This switch is not part of run_config, so the edit above does not reach it and it needs
        // its own reset. A value of 1 left by an earlier test would cause save-all copies.
        switches().save_all_state = 0;
    }

    // The residue words count up from mark, so residue()[0] alone tells which record a reader
    // returned. The trailer holds values a run could have written, because a record without a CRC
    // is checked field by field. CRC and marker are not set here; stamped() adds them.
    static checkpoint_record make_record(int p, uint32_t mark, uint32_t iteration = 5001) {
        checkpoint_record r(p);
        for (int k = 0; k < r.residue_count(); ++k) r.residue()[k] = mark + static_cast<uint32_t>(k);
        r.trailer(ck_exponent) = static_cast<uint32_t>(p);
        r.trailer(ck_fft_length) = 4096;
        r.trailer(ck_iteration) = iteration;
        r.trailer(ck_stage) = 1;
        r.trailer(ck_b1) = 20000;
        return r;
    }
    // A stage-2 record that continues stage1 (a record of stage 2): the plan that
    // stage2_plan makes for B2 = 90000 with -d2 2310 -e2 2 and 72 buffers (seven
    // passes of 69 of the 480 relative primes, the last of 66), stopped before the
    // second centre of the first pass.
    static checkpoint_record stage2_of(const checkpoint_record& stage1, uint32_t mark) {
        // Starting from a copy keeps the exponent, length, iteration and B1 of the stage-1 record.
        // The stage-2 reader compares these with the record it continues and refuses a file where
        // B1, length or iteration differ.
        checkpoint_record r = stage1;
        for (int k = 0; k < r.residue_count(); ++k) r.residue()[k] = mark + static_cast<uint32_t>(k);
        const int b1 = static_cast<int>(stage1.trailer(ck_b1)), b2 = 90000;
        int d = 0, e = 0, nrp = 0;
        // EXPECT is used here because the ASSERT macros return without a value and so cannot stand
        // in a function that returns a record.
        EXPECT_TRUE(stage2_select(b1, b2, 72, 2310, 2, &d, &e, &nrp));
        const stage2_class cls = table_class(d);
        const stage2_range range = stage2_range_of(b1, b2, d, cls.m1);
        r.trailer(ck_b2) = static_cast<uint32_t>(b2);
        r.trailer(ck_d) = static_cast<uint32_t>(d);
        r.trailer(ck_e) = static_cast<uint32_t>(e);
        r.trailer(ck_nrp) = static_cast<uint32_t>(nrp);
        r.trailer(ck_pass_start) = 0;
        // Centres are odd multipliers two apart, so the second one is first_multiplier + 2. The
        // bit index must agree with it: pass start + (centre - first_multiplier) / 2 * D, here 0 +
        // 1 * 480 = 480.
        r.trailer(ck_centre) = static_cast<uint32_t>(range.first_multiplier + 2);
        r.trailer(ck_bit_index) = static_cast<uint32_t>(cls.D);
        // Each counter gets a different value, so two words swapped or lost on the way to disk and
        // back would show in a comparison of the whole record.
        for (int k = ck_reinit_transforms; k <= ck_loop_time; ++k) r.trailer(k) = 1000u + static_cast<uint32_t>(k);
        return r;
    }
    // The record is taken by value, so the caller's copy keeps its stage and one base record can
    // serve for several variants.
    static checkpoint_record with_stage(checkpoint_record r, uint32_t stage) {
        r.trailer(ck_stage) = stage;
        return r;
    }
    // Writes a record directly, without the stamping and rotation of the real writer, so a test
    // can place a damaged or unstamped file under either name. drop cuts that many bytes off the
    // end: 1 leaves 107 of the 108 bytes for p = 61.
    static void put_file(const std::string& name, const checkpoint_record& r, size_t drop = 0) {
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(r.words.data()),
                  static_cast<std::streamsize>(r.byte_size() - drop));
    }
    // A file that cannot be opened gives an empty string, so comparing with the expected bytes
    // also fails when the file is missing.
    static std::string slurp(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string bytes(const checkpoint_record& r) {
        return {reinterpret_cast<const char*>(r.words.data()), r.byte_size()};
    }
    // What a write puts on disk: the record with its CRC and the marker.
    static checkpoint_record stamped(checkpoint_record r) {
        // The CRC leaves out its own word and the marker, so the values these two hold beforehand
        // do not matter, and neither does the order of the two assignments.
        r.trailer(ck_crc) = checkpoint_crc(r);
        r.trailer(ck_marker) = k_checkpoint_marker;
        return r;
    }

    // A check file's state for p: anchor and product residues marked, the counters.
    static check_record make_check(int p, uint32_t mark, uint32_t iteration = 5001, uint32_t anchor = 3001,
                                   uint32_t block = 100, uint32_t blocks = 19) {
        // The words hold two residues, first the anchor and then the product, followed by the
        // trailer. The default counters fit together: 19 blocks of 100 from anchor 3001 end at
        // 4901, before iteration 5001. A test that changes one of them must keep this relation or
        // expect the reader to refuse the state.
        check_record c(p);
        for (int k = 0; k < 2 * c.residue_count(); ++k) c.words[k] = mark + static_cast<uint32_t>(k);
        c.trailer(cw_exponent) = static_cast<uint32_t>(p);
        c.trailer(cw_iteration) = iteration;
        c.trailer(cw_b1) = 20000;
        c.trailer(cw_block) = block;
        c.trailer(cw_anchor) = anchor;
        c.trailer(cw_blocks) = blocks;
        return c;
    }
    // The check file that goes with a record, as the driver writes it.
    static check_record check_for(const checkpoint_record& r, uint32_t mark) {
        // The anchor moves with the iteration so that the default 19 blocks of 100 still fit: a
        // record at 4001 gets anchor 2001, and its blocks end at 3901.
        check_record c = make_check(r.p, mark, r.trailer(ck_iteration), r.trailer(ck_iteration) - 2000);
        // The CRC of the record ties the check to that one checkpoint. Iteration and exponent
        // would not be enough, because another run can write a different record at the same
        // iteration. The record need not be stamped, as its CRC ignores the two stamp words.
        c.trailer(cw_record_crc) = checkpoint_crc(r);
        return c;
    }
    static check_record stamped(check_record c) {
        // As with the records, the CRC is stored together with a marker that says it is there. A
        // check file without the marker is refused, whereas a checkpoint without one is still
        // read.
        c.trailer(cw_crc) = check_crc(c);
        c.trailer(cw_marker) = k_check_marker;
        return c;
    }
    static void put_file(const std::string& name, const check_record& c, size_t drop = 0) {
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(c.words.data()),
                  static_cast<std::streamsize>(c.words.size() * 4 - drop));
    }
    static std::string bytes(const check_record& c) {
        return {reinterpret_cast<const char*>(c.words.data()), c.words.size() * 4};
    }
    // Stands in for the caller's own test when a case is about the reader's rules, so that a
    // refusal can come from the reader alone.
    static bool any_check(const check_record&) { return true; }

    // As a member it is constructed before SetUp changes the configuration and destroyed after the
    // test body has finished.
    config_guard guard_;
};

// Prints a residue line whose 64 low bits are v (the text the save-all copies are named after).
void print_residue_of(uint64_t v) {
    const digit_layout layout = layout_of(127, 4);
    // The low word comes first: 0x0123456789abcdef becomes 0x89abcdef and 0x01234567. The two
    // upper words stay 0, which keeps the value far below 2^127 - 1.
    const uint32_t words[4] = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), 0, 0};
    std::vector<int> digits(4);
    unpack_digits(digits.data(), words, layout);
    // The line itself is thrown away. What counts is that print_residue has run, since the name of
    // a save-all copy takes its residue digits from the last call.
    testing::internal::CaptureStdout();
    print_residue(digits.data(), layout);
    testing::internal::GetCapturedStdout();
}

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
    // The row with exponent 59 matters because 59 and 61 bits both take two words: the size is
    // right and the exponent word alone gives the file away. In the row without a backup just the
    // first message appears, since the second reports a backup that exists and is bad.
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
        // Both names are cleared before each row, as a file from the previous row would otherwise
        // act as a current file or backup that the row says does not exist.
        fs::remove("c61s1");
        fs::remove("t61s1");
        if (c.current) put_file("c61s1", make_record(c.current_p, 100), c.current_short);
        if (c.backup) put_file("t61s1", make_record(61, 200), c.backup_short);
        testing::internal::CaptureStderr();
        const checkpoint_record r = read_stage1_checkpoint(61, stage1_iteration_possible);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err);
        // The size is asserted before the words are looked at: 2 residue words and 25 trailer
        // words make 27, or 108 bytes.
        ASSERT_EQ(r.byte_size(), 108u);  // 27 words for p = 61
        EXPECT_EQ(r.trailer(ck_exponent), 61u);
        if (c.expected_mark == 0) {
            // A fresh record carries the exponent and iteration 1, with length, stage and B1 at 0.
            // Records on disk start at iteration 2, so a start from scratch cannot be confused
            // with a loaded one.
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
    // The comparison is with the stamped copy, because the writer adds CRC and marker on the way
    // to disk while the caller's record stays without them.
    EXPECT_EQ(slurp("c61s1"), bytes(stamped(first)));
    EXPECT_FALSE(fs::exists("t61s1"));
    ASSERT_TRUE(write_stage1_checkpoint(second, 61));
    EXPECT_EQ(slurp("c61s1"), bytes(stamped(second)));
    EXPECT_EQ(slurp("t61s1"), bytes(stamped(first)));
    EXPECT_EQ(fs::file_size("c61s1"), 108u);
}

TEST_F(CheckpointFiles, SaveAllCopyFollowsTheState) {
    fs::create_directory("savefiles");
    // This must come before the name is built, since the 16 hex digits in it are those of the
    // residue printed last.
    print_residue_of(0x0123456789abcdefull);
    const checkpoint_record r = make_record(61, 100, 5001);
    EXPECT_EQ(save_all_copy_name(r, 61), "savefiles/s61.5001.0123456789abcdef.txt");
    // State 1 comes last on purpose: its copy stays on disk, so with any other order the check
    // that states 0 and 2 make no copy would find the file from before.
    for (int state : {0, 2, 1}) {
        switches().save_all_state = state;
        ASSERT_TRUE(write_stage1_checkpoint(r, 61));
        EXPECT_EQ(fs::exists("savefiles/s61.5001.0123456789abcdef.txt"), state == 1) << state;
    }
    EXPECT_EQ(slurp("savefiles/s61.5001.0123456789abcdef.txt"), bytes(stamped(r)));
    // A copy that cannot be made is not reported and does not fail the checkpoint.
    fs::remove_all("savefiles");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(write_stage1_checkpoint(r, 61));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CheckpointFiles, SelfTestTouchesNoFile) {
    put_file("c61s1", make_record(61, 100));
    config_guard::set([](run_config& c) { c.selftest_level = 1; });
    // The file on disk holds iteration 5001, so a result of 1 shows that a fresh record was
    // returned and the file was ignored.
    EXPECT_EQ(read_stage1_checkpoint(61, stage1_iteration_possible).trailer(ck_iteration), 1u);
    EXPECT_TRUE(write_stage1_checkpoint(make_record(61, 300), 61));
    EXPECT_FALSE(fs::exists("t61s1"));
    // The file was put there without a stamp and must still be without one; a real write would
    // have replaced it with a stamped record and moved it to the backup name.
    EXPECT_EQ(slurp("c61s1"), bytes(make_record(61, 100)));
}

// A full disk: the write stops part way. The partial file must not become the
// current record; the previous one is current again and reads back.
TEST_F(CheckpointFiles, WriteThatFailsPartWayKeepsThePreviousRecord) {
    const int p = 100003;  // 3151 words: larger than the file size limit below
    const checkpoint_record first = make_record(p, 100), second = make_record(p, 200);
    ASSERT_TRUE(write_stage1_checkpoint(first, p));
    testing::internal::CaptureStderr();
    // The limit is set in a child process because it applies to the whole process, and an ordinary
    // user cannot raise the hard limit again. The parent goes on without it and can write the full
    // record later in the test.
    const pid_t child = fork();
    if (child == 0) {
        // By default SIGXFSZ ends the process when a write goes past the limit. With the signal
        // ignored, the write call returns an error instead, and the writer has to handle it as it
        // would a full disk.
        signal(SIGXFSZ, SIG_IGN);
        // The record takes 3151 * 4 = 12604 bytes, so the write gets through the first 4096 and
        // then fails.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit leaves without running the exit handlers and buffer flushes inherited from the
        // test program. The result of the write travels to the parent as the exit status, 1 for
        // the expected failure.
        _exit(write_stage1_checkpoint(second, p) ? 0 : 1);
    }
    int status = 0;
    // The parent waits before it looks at the captured text. The child inherited the redirected
    // stderr, so its message ends up in the parent's capture, complete once the child has ended.
    waitpid(child, &status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write checkpoint.\n");
    // WEXITSTATUS has a meaning only after a normal exit; a child killed by a signal must stop the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "failure reported";
    EXPECT_EQ(slurp("c100003s1"), bytes(stamped(first)));
    testing::internal::CaptureStderr();
    const checkpoint_record back = read_stage1_checkpoint(p, stage1_iteration_possible);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(back.residue()[0], 100u);
    // The next good write goes on as usual.
    ASSERT_TRUE(write_stage1_checkpoint(second, p));
    EXPECT_EQ(slurp("c100003s1"), bytes(stamped(second)));
    EXPECT_EQ(slurp("t100003s1"), bytes(stamped(first)));
}

// The current name cannot be created at all (a directory stands there and the
// rotation cannot move it): reported, no save-all copy, and the run goes on.
TEST_F(CheckpointFiles, UncreatableCurrentFileIsReported) {
    // A directory with something in it cannot be replaced by a rename or removed like a file. With
    // one under the backup name the current directory cannot be moved there, and with one under
    // the current name no file can be created.
    fs::create_directories("c61s1/x");
    fs::create_directories("t61s1/x");
    fs::create_directory("savefiles");
    switches().save_all_state = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_stage1_checkpoint(make_record(61, 100), 61));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write checkpoint.\n");
    // The save-all switch is on, so the empty folder shows that the copy depends on the checkpoint
    // having been written first.
    EXPECT_TRUE(fs::is_empty("savefiles"));
}

TEST_F(CheckpointFiles, StageTwoRecordIsAdoptedWithItsB1) {
    // Stage 2 in the trailer makes the reader look for a stage-2 file at all; the end of this test
    // shows that a record of stage 3 is turned away without a message.
    checkpoint_record stage1 = with_stage(make_record(61, 100), 2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_stage2_checkpoint(61, stage1, stored_plan_possible));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No stage 2 checkpoint.\n");
    // When there is no file the record passed in must keep its residue, because stage 2 then
    // starts from the result of stage 1.
    EXPECT_EQ(stage1.residue()[0], 100u);

    const checkpoint_record saved = stage2_of(stage1, 700);
    ASSERT_TRUE(write_stage2_checkpoint(saved, 61));
    EXPECT_TRUE(fs::exists("c61s2"));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(read_stage2_checkpoint(61, stage1, stored_plan_possible));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stage 2 checkpoint found.\n");
    // On success the reader overwrites the caller's record: the residue becomes the one from the
    // file and the plan words, such as B2, arrive with it.
    EXPECT_EQ(stage1.residue()[0], 700u);
    EXPECT_EQ(stage1.trailer(ck_b2), 90000u);
    EXPECT_EQ(stage1.trailer(ck_b1), 20000u);

    // A record that asks for a B1 extension (stage 3) looks for no stage-2 file.
    stage1 = with_stage(make_record(61, 100), 3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(read_stage2_checkpoint(61, stage1, stored_plan_possible));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Bitwise CRC-32 (reflected 0xEDB88320) of a byte string, as the reference.
uint32_t reference_crc(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

TEST_F(CheckpointFiles, WrittenRecordCarriesTheCrcOfItsOtherBytes) {
    // 0xCBF43926 is the standard check value of CRC-32 for the digits 1 to 9. Testing the
    // reference first means that a later mismatch points at checkpoint_crc and not at this helper.
    ASSERT_EQ(reference_crc("123456789"), 0xCBF43926u);
    checkpoint_record r = make_record(61, 0x89ABCDEFu);
    r.trailer(ck_loop_time) = 0x01020304u;
    r.trailer(ck_trailer_words - 1) = 0xF00Du;  // the last word is covered too
    // The writer takes its stamp from the record it is given. The copy shows whether CRC and
    // marker were put into the file alone.
    const checkpoint_record kept = r;
    ASSERT_TRUE(write_stage1_checkpoint(r, 61));
    EXPECT_EQ(r.words, kept.words) << "the record in memory is unchanged";
    const std::string file = slurp("c61s1");
    ASSERT_EQ(file.size(), 108u);
    // With the CRC in trailer word 22 it starts at byte 4 * 24 = 96. The covered bytes are the 96
    // before it and the 4 after the marker, 100 in all, joined as if the 8 stamp bytes were not
    // there.
    const size_t crc_at = 4 * (2 + ck_crc);  // W = 2 for p = 61
    const std::string covered = file.substr(0, crc_at) + file.substr(crc_at + 8);
    uint32_t stored[2];
    memcpy(stored, file.data() + crc_at, 8);
    EXPECT_EQ(stored[0], reference_crc(covered));
    EXPECT_EQ(stored[1], k_checkpoint_marker);
    EXPECT_EQ(checkpoint_crc(r), reference_crc(covered));
}

// Every single-bit flip of a stamped record, of either stage, makes the file
// corrupt and the reader falls back to the backup.
TEST_F(CheckpointFiles, EverySingleBitFlipIsDetected) {
    const checkpoint_record stage1 = make_record(61, 0x13579BDFu);
    // The stage-2 reader needs a record of a finished stage 1 to continue, and the saved stage-2
    // records are derived from the same one so that their B1, length and iteration agree with it.
    const checkpoint_record finished = with_stage(stage1, 2);  // what the stage-2 reader continues
    const std::string corrupt = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
    for (int stage : {1, 2}) {
        const checkpoint_record good = stamped(stage == 1 ? stage1 : stage2_of(finished, 0x2468ACE0u));
        const std::string current = stage == 1 ? "c61s1" : "c61s2";
        put_file(stage == 1 ? "t61s1" : "t61s2", stamped(stage == 1 ? make_record(61, 7, 2001) : stage2_of(finished, 7)));
        // Each call starts again from finished, because a successful stage-2 read overwrites the
        // record passed in. Stdout is captured to keep the reader's message about a found
        // checkpoint out of the test output; stderr stays with the caller, which compares it.
        const auto read = [&] {
            checkpoint_record got = finished;
            testing::internal::CaptureStdout();
            if (stage == 1) got = read_stage1_checkpoint(61, stage1_iteration_possible);
            else EXPECT_TRUE(read_stage2_checkpoint(61, got, stored_plan_possible));
            testing::internal::GetCapturedStdout();
            return got;
        };
        // The loop goes over the whole record, 864 bits for p = 61, so flips in the CRC word and
        // in the marker are included. Asserting inside the loop stops at the first bit that gets
        // through instead of printing hundreds of failures.
        for (size_t bit = 0; bit < 8 * good.byte_size(); ++bit) {
            checkpoint_record bad = good;
            bad.words[bit / 32] ^= 1u << (bit % 32);
            put_file(current, bad);
            testing::internal::CaptureStderr();
            const checkpoint_record got = read();
            ASSERT_EQ(testing::internal::GetCapturedStderr(), corrupt) << "stage " << stage << " bit " << bit;
            ASSERT_EQ(got.residue()[0], 7u) << "stage " << stage << " bit " << bit;
        }
        // Unflipped, the record is adopted with its words as written.
        put_file(current, good);
        EXPECT_EQ(read().words, good.words) << "stage " << stage;
    }
}

// A record without CRC (as older files are) carries nothing that vouches for
// it: every trailer word is checked against what a run could have written, and
// a record that fails is corrupt like a damaged file (message, backup).
TEST_F(CheckpointFiles, UnstampedRecordsAreCheckedFieldByField) {
    const checkpoint_record stage1 = make_record(61, 100);
    const checkpoint_record finished = with_stage(stage1, 2);
    const checkpoint_record stage2 = stage2_of(finished, 100);
    // The plan's numbers are read back from the record and its range recomputed, so the rows below
    // can place themselves exactly on a limit or one step beyond it.
    const int d = static_cast<int>(stage2.trailer(ck_d)), nrp = static_cast<int>(stage2.trailer(ck_nrp));
    const stage2_class cls = table_class(d);
    const int D = cls.D;
    const stage2_range range = stage2_range_of(20000, 90000, d, cls.m1);
    const int k0 = range.first_multiplier, kend = range.end_multiplier;
    // The rows for the last pass are built on these two numbers: six passes of 69 cover 414 of the
    // 480 relative primes and leave 66. Another plan would give them another meaning, so the test
    // stops here if it changes.
    ASSERT_EQ(nrp, 69);
    ASSERT_EQ(D, 480);
    const int last_pass = 6 * nrp;  // 414, with 66 relative primes
    // count fixes where stage 1 ends for this B1 and exponent: a finished stage 1 has iteration
    // count + 2. most_bits is an upper estimate, asserted to be no smaller than count, so
    // most_bits + 3 is certain to lie past the end.
    int count = 0;
    stage1_exponent(20000, 61, &count);
    const uint32_t most_bits = static_cast<uint32_t>(stage1_exponent_bits_at_most(20000, 61));
    ASSERT_GE(most_bits, static_cast<uint32_t>(count));

    using edit = std::function<void(checkpoint_record&)>;
    // The values are captured by copy because the returned function runs long after the arguments
    // are gone, when the loop reaches its row.
    const auto set = [](int word, uint32_t value) { return edit([=](checkpoint_record& r) { r.trailer(word) = value; }); };
    // Sets the four words that describe a place in stage 2 together, since they are checked
    // against each other. The bit index should be K + (centre - k0) / 2 * D: for K = 414 and
    // centre k0 + 4 that is 2 * 480 + 414 = 1374. Rows that expect a refusal break one part of
    // this relation or leave the plan's range.
    const auto position = [](int K, int centre, int bit, int nrp_word) {
        return edit([=](checkpoint_record& r) {
            r.trailer(ck_pass_start) = static_cast<uint32_t>(K);
            r.trailer(ck_centre) = static_cast<uint32_t>(centre);
            r.trailer(ck_bit_index) = static_cast<uint32_t>(bit);
            r.trailer(ck_nrp) = static_cast<uint32_t>(nrp_word);
        });
    };
    // An extension of B1 is a record of stage 3 that also names the smaller B1 it started from and
    // the CRC of that base. Its iterations are counted within the extension, so small values are
    // possible here, although a stage 3 without a base needs count + 2.
    const auto extension = [](uint32_t base_b1, uint32_t crc, uint32_t iteration) {
        return edit([=](checkpoint_record& r) {
            r = with_stage(r, 3);
            r.trailer(ck_base_b1) = base_b1;
            r.trailer(ck_base_crc) = crc;
            r.trailer(ck_iteration) = iteration;
        });
    };
    // A stage 2 that continues an earlier one names the B2 and e of that earlier stage. Pass
    // start, centre and bit index are 0, the state of a plan before its first checkpoint, so the
    // two added words alone decide the result.
    const auto continuation = [&](uint32_t b2_from, uint32_t e_from) {
        return edit([=](checkpoint_record& r) {
            position(0, 0, 0, nrp)(r);
            r.trailer(ck_b2_from) = b2_from;
            r.trailer(ck_e_from) = e_from;
        });
    };
    // Stored as unsigned this is 4294867296. The row shows that a count which would be negative as
    // an int is refused and not taken for an early iteration.
    const uint32_t minus_100000 = static_cast<uint32_t>(-100000);
    struct field_case {
        const char* what;
        int stage;  // which file: 1 c61s1, 2 c61s2
        edit change;
        bool possible;
    };
    // Many rows come in pairs on either side of a limit, so that a check that is too strict fails
    // as surely as one that is too lax. Iteration count + 2 is accepted for stage 1 and count + 3
    // is not; centre kend - 1 is the last possible and kend is refused. The words a run leaves at
    // 0 must be 0 as well.
    const field_case cases[] = {
        {"stage 1 as written", 1, set(ck_stage, 1), true},
        {"iteration 2, after the first", 1, set(ck_iteration, 2), true},
        {"iteration 1: no record holds it", 1, set(ck_iteration, 1), false},
        {"iteration 0", 1, set(ck_iteration, 0), false},
        {"iteration -100000", 1, set(ck_iteration, minus_100000), false},
        {"iteration 2e9", 1, set(ck_iteration, 2000000000u), false},
        {"iteration beyond the bits of E", 1, set(ck_iteration, most_bits + 3), false},
        {"stage 1 stopped after its last iteration", 1, set(ck_iteration, static_cast<uint32_t>(count) + 1), true},
        {"stage 2 after a finished stage 1", 1,
         [&](checkpoint_record& r) { r = with_stage(r, 2), r.trailer(ck_iteration) = count + 2u; }, true},
        {"stage 3 after a finished stage 1", 1,
         [&](checkpoint_record& r) { r = with_stage(r, 3), r.trailer(ck_iteration) = count + 2u; }, true},
        {"stage 2 with iteration 2", 1, [&](checkpoint_record& r) { r = with_stage(r, 2), r.trailer(ck_iteration) = 2; },
         false},
        {"stage 2 with an iteration of mid stage 1", 1,
         [&](checkpoint_record& r) { r = with_stage(r, 2), r.trailer(ck_iteration) = count / 2u; }, false},
        {"stage 3 one iteration short of the end", 1,
         [&](checkpoint_record& r) { r = with_stage(r, 3), r.trailer(ck_iteration) = count + 1u; }, false},
        {"stage 1 finished without stage 2", 1, set(ck_iteration, static_cast<uint32_t>(count) + 2), true},
        {"stage 1 past its end", 1, set(ck_iteration, static_cast<uint32_t>(count) + 3), false},
        {"stage 0", 1, set(ck_stage, 0), false},
        {"stage 4", 1, set(ck_stage, 4), false},
        {"stage 9", 1, set(ck_stage, 9), false},
        {"stage 5: the result of a stage 1 written", 1,
         [&](checkpoint_record& r) { r.trailer(ck_stage) = 5, r.trailer(ck_iteration) = count + 2u; }, true},
        {"stage 5 in mid stage 1", 1, set(ck_stage, 5), false},
        {"stage 8: the result of stage 2 written", 1,
         [&](checkpoint_record& r) { r = with_stage(r, 8), r.trailer(ck_iteration) = count + 2u; }, true},
        {"B1 0", 1, set(ck_b1, 0), false},
        {"B1 beyond 2^31", 1, set(ck_b1, 0x80000000u), false},
        {"length 0", 1, set(ck_fft_length, 0), false},
        {"length not a multiple of 1K", 1, set(ck_fft_length, 5000), false},
        {"stage-1 seconds beyond 2^31", 1, set(ck_stage1_time, 0x80000000u), false},
        {"an extension under way", 1, extension(10000, 0x1234u, 5001), true},
        {"an extension after its first iteration", 1, extension(10000, 0x1234u, 2), true},
        {"an extension beyond the bits of E", 1, extension(10000, 0x1234u, most_bits + 2), false},
        {"an extension from a B1 as large", 1, extension(20000, 0x1234u, 5001), false},
        {"a base B1 in a record of stage 2", 1,
         [&](checkpoint_record& r) { r = with_stage(r, 2), r.trailer(ck_iteration) = count + 2u, r.trailer(ck_base_b1) = 100; },
         false},
        {"a base CRC without a base", 1, set(ck_base_crc, 1), false},
        {"unused word 6", 1, set(6, 1), false},
        {"unused word 8", 1, set(8, 1), false},
        {"unused word 24", 1, set(ck_trailer_words - 1, 1), false},
        {"a plan in a stage-1 file", 1, set(ck_b2, 90000), false},

        {"stage 2 as written", 2, set(ck_b2, 90000), true},
        {"another B1 (foreign)", 2, set(ck_b1, 19000), false},
        {"another length (foreign)", 2, set(ck_fft_length, 8192), false},
        {"another iteration (foreign)", 2, set(ck_iteration, 5002), false},
        {"B2 5, below B1", 2, set(ck_b2, 5), false},
        {"B2 equal to B1", 2, set(ck_b2, 20000), false},
        {"B2 2^31-1, beyond any plan", 2, set(ck_b2, 0x7FFFFFFFu), false},
        {"d 0", 2, set(ck_d, 0), false},
        {"d 45, no multiple of 30", 2, set(ck_d, 45), false},
        {"d 2^25", 2, set(ck_d, 1u << 25), false},
        {"e 0", 2, set(ck_e, 0), false},
        {"e 3", 2, set(ck_e, 3), false},
        {"e 14", 2, set(ck_e, 14), false},
        {"e 1000", 2, set(ck_e, 1000), false},
        {"nrp 0", 2, set(ck_nrp, 0), false},
        {"nrp above D", 2, set(ck_nrp, static_cast<uint32_t>(D + 1)), false},
        {"a plan before its first checkpoint", 2, position(0, 0, 0, nrp), true},
        {"centre 0 past the first pass", 2, position(nrp, 0, nrp, nrp), false},
        {"the end of the first pass", 2, position(nrp, k0, nrp, nrp), true},
        {"mid-way in the last pass, word 13 its size", 2,
         position(last_pass, k0 + 4, 2 * D + last_pass, D - last_pass), true},
        {"mid-way in the last pass, word 13 too small", 2,
         position(last_pass, k0 + 4, 2 * D + last_pass, D - last_pass - 1), false},
        {"the final product", 2, position(D, k0, D, nrp), true},
        {"pass start beyond D", 2, position(D + 1, k0, D + 1, nrp), false},
        {"pass start off the pass boundaries", 2, position(1, k0, 1, nrp), false},
        {"even centre", 2, position(0, k0 + 1, D / 2, nrp), false},
        {"centre below k0", 2, position(0, k0 - 2, 0, nrp), false},
        {"centre at kend", 2, position(0, kend, (kend - k0) / 2 * D, nrp), false},
        {"the last centre", 2, position(0, kend - 1, (kend - 1 - k0) / 2 * D, nrp), true},
        {"bit index one off", 2, position(0, k0 + 2, D + 1, nrp), false},
        {"a continuation from B2 = 50000, before its first checkpoint", 2, continuation(50000, 4), true},
        {"a continuation from B2 = B1", 2, continuation(20000, 4), false},
        {"a continuation from B2 = B2", 2, continuation(90000, 4), false},
        {"a continuation from a stage 2 of e 3", 2, continuation(50000, 3), false},
        {"a continuation without the e it continues", 2, continuation(50000, 0), false},
        {"an e to continue without a B2", 2, continuation(0, 4), false},
        {"transform count beyond 2^31", 2, set(ck_loop_transforms, 0x80000000u), false},
        {"unused word 9", 2, set(9, 1), false},
    };
    const std::string corrupt = "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
    // Both backups are possible records with mark 7, so whenever the current file is refused the
    // reader has something to fall back to, and the mark shows that it did.
    put_file("t61s1", make_record(61, 7, 2001));
    put_file("t61s2", stage2_of(finished, 7));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row's change is made on a copy, so no row sees the edits of another.
        checkpoint_record r = c.stage == 1 ? stage1 : stage2;
        c.change(r);
        put_file(c.stage == 1 ? "c61s1" : "c61s2", r);
        checkpoint_record got = finished;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        if (c.stage == 1) got = read_stage1_checkpoint(61, stage1_iteration_possible);
        else EXPECT_TRUE(read_stage2_checkpoint(61, got, stored_plan_possible));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.possible ? "" : corrupt);
        // The whole record is compared, so a possible record must arrive without any word being
        // corrected or cleared.
        if (c.possible) EXPECT_EQ(got.words, r.words);
        else EXPECT_EQ(got.residue()[0], 7u);
    }

    // The digits of a length must fit: 100003 bits in 1K digits of 97 bits do not.
    const int p = 100003;
    // 100003 bits in 4096 digits are about 24.4 bits each, which fits. In 1024 digits they are
    // about 97.7, so that file is refused, and with no backup for this exponent the result is a
    // fresh record of length 0.
    for (const uint32_t n : {1024u, 4096u}) {
        checkpoint_record r = make_record(p, 100);
        r.trailer(ck_fft_length) = n;
        put_file("c100003s1", r);
        testing::internal::CaptureStderr();
        const checkpoint_record got = read_stage1_checkpoint(p, stage1_iteration_possible);
        EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), n == 4096u) << n;
        EXPECT_EQ(got.trailer(ck_fft_length), n == 4096u ? n : 0u) << n;
    }
}

// The marker word decides whether the CRC is checked: 0 is a file from before
// the CRC and loads whatever word 22 holds; any other value but the marker is
// corrupt, and so is the marker with a CRC that does not match.
TEST_F(CheckpointFiles, MarkerWordDecidesHowTheRecordIsRead) {
    struct marker_case {
        const char* what;
        uint32_t crc, marker;
        bool adopted;
    };
    // The CRC can be taken from a record before the row sets its stamp words, because these words
    // are not part of it.
    const uint32_t crc = checkpoint_crc(make_record(61, 100));
    const marker_case cases[] = {
        {"no marker, no CRC (older file)", 0, 0, true},
        {"no marker, stray word 22", 0xDEADBEEFu, 0, true},
        {"marker with its CRC", crc, k_checkpoint_marker, true},
        {"marker, CRC of other bytes", crc ^ 1u, k_checkpoint_marker, false},
        {"another marker value", crc, 0xFFFFFFFFu, false},
        {"another marker value, low bits", crc, 1u, false},
    };
    // The backup is stamped and has another mark, so 200 in the result means that the current file
    // was refused.
    put_file("t61s1", stamped(make_record(61, 200)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        checkpoint_record r = make_record(61, 100);
        r.trailer(ck_crc) = c.crc;
        r.trailer(ck_marker) = c.marker;
        put_file("c61s1", r);
        testing::internal::CaptureStderr();
        const checkpoint_record got = read_stage1_checkpoint(61, stage1_iteration_possible);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.residue()[0], c.adopted ? 100u : 200u);
        EXPECT_EQ(err.empty(), c.adopted) << err;
        // Also for the row with a stray value in word 22: it is kept as it was read, not cleared.
        if (c.adopted) EXPECT_EQ(got.words, r.words);
    }
    // A stamped file cut short falls back as well.
    put_file("c61s1", stamped(make_record(61, 100)), 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_stage1_checkpoint(61, stage1_iteration_possible).residue()[0], 200u);
    // A search for one word is enough here; the exact text of the message is compared in other
    // tests.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("corrupt"), std::string::npos);
}

// The check files rotate with the stage-1 checkpoints, check file first, and each
// names the checkpoint it goes with.
TEST_F(CheckpointFiles, CheckFilesRotateWithTheCheckpoints) {
    const checkpoint_record r1 = make_record(61, 100, 4001), r2 = make_record(61, 200, 5001);
    const check_record v1 = check_for(r1, 300), v2 = check_for(r2, 400);
    // This overload writes the pair. The check is built from the record it is written with, so its
    // record CRC matches that checkpoint and no other in this test.
    ASSERT_TRUE(write_stage1_checkpoint(r1, v1, 61));
    EXPECT_EQ(slurp("c61v1"), bytes(stamped(v1)));
    EXPECT_FALSE(fs::exists("t61v1"));
    ASSERT_TRUE(write_stage1_checkpoint(r2, v2, 61));
    EXPECT_EQ(slurp("c61s1"), bytes(stamped(r2)));
    EXPECT_EQ(slurp("t61s1"), bytes(stamped(r1)));
    EXPECT_EQ(slurp("c61v1"), bytes(stamped(v2)));
    EXPECT_EQ(slurp("t61v1"), bytes(stamped(v1)));
    // Two residues of 2 words each and the trailer, 4 bytes a word.
    EXPECT_EQ(fs::file_size("c61v1"), 4u * (2 * 2 + cw_trailer_words));

    testing::internal::CaptureStderr();
    const stage1_check_files files = read_stage1_check_files(61, any_check);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Both are optional values, so they must be present before the lines below may dereference
    // them.
    ASSERT_TRUE(files.current && files.backup);
    EXPECT_EQ(files.current->words, stamped(v2).words);
    EXPECT_EQ(files.backup->words, stamped(v1).words);
    EXPECT_TRUE(check_belongs_to(*files.current, r2));
    EXPECT_TRUE(check_belongs_to(*files.backup, r1));
    EXPECT_FALSE(check_belongs_to(*files.current, r1));
    checkpoint_record other_time = r2;  // the same iteration written by another run
    other_time.trailer(ck_stage1_time) += 1;
    EXPECT_FALSE(check_belongs_to(*files.current, other_time));

    // Deleted with the stage-1 checkpoints, and kept with them.
    config_guard::set([](run_config& c) { c.keep_stage1_save_file = 1; });
    // With the keep setting on, deletion must leave both check files; the second call, with the
    // setting off, has to remove them along with the checkpoint.
    delete_checkpoint_files(61);
    EXPECT_TRUE(fs::exists("c61v1") && fs::exists("t61v1"));
    config_guard::set([](run_config& c) { c.keep_stage1_save_file = 0; });
    delete_checkpoint_files(61);
    EXPECT_FALSE(fs::exists("c61v1") || fs::exists("t61v1") || fs::exists("c61s1"));

    config_guard::set([](run_config& c) { c.selftest_level = 1; });
    EXPECT_TRUE(write_stage1_checkpoint(r1, v1, 61));
    EXPECT_FALSE(fs::exists("c61v1"));
    // The writer created nothing in a self-test, so the file is put there by hand. It is valid,
    // and the reader must still ignore it.
    put_file("c61v1", stamped(v1));
    EXPECT_FALSE(read_stage1_check_files(61, any_check).current);
}

// When either write of a pair fails, both pairs are as they were before it: the
// checkpoint on disk keeps the check file that goes with it.
TEST_F(CheckpointFiles, FailedWriteOfEitherFileKeepsThePairs) {
    const checkpoint_record r1 = make_record(61, 100, 4001), r2 = make_record(61, 200, 5001);
    const check_record v1 = check_for(r1, 300), v2 = check_for(r2, 400);
    struct failure_case {
        const char* what;
        const char* blocked;  // its current and backup names become directories that cannot move
    };
    // The part after the first letter is shared by the current and the backup name, so 61s1 blocks
    // c61s1 and t61s1, and 61v1 the two check files.
    for (const failure_case& c : {failure_case{"the checkpoint", "61s1"}, failure_case{"the check file", "61v1"}}) {
        SCOPED_TRACE(c.what);
        // The previous round leaves directories with contents under two of the names, which need
        // remove_all. Without it the first write of the next round would fail.
        for (const char* name : {"c61s1", "t61s1", "c61v1", "t61v1"}) fs::remove_all(name);
        ASSERT_TRUE(write_stage1_checkpoint(r1, v1, 61));
        const std::string blocked = c.blocked;
        fs::remove_all("c" + blocked);
        // Each name gets a directory that is not empty, so the current one can be neither replaced
        // nor moved to the backup name, and the second write must fail at this file of the pair.
        fs::create_directories("c" + blocked + "/x");
        fs::create_directories("t" + blocked + "/x");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(write_stage1_checkpoint(r2, v2, 61));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write checkpoint.\n");
        // The file of the pair that is not blocked is the one to look at. It must hold its old
        // contents again, even if its own write had succeeded, as otherwise it would be paired
        // with the wrong partner.
        if (blocked == "61s1") EXPECT_EQ(slurp("c61v1"), bytes(stamped(v1)));
        else EXPECT_EQ(slurp("c61s1"), bytes(stamped(r1)));
        // The question is whether a regular file is there, not whether the name exists, because
        // the blocked backup name is a directory. Before the failed write there were no backups,
        // and there must be none after it.
        EXPECT_FALSE(fs::is_regular_file("t61v1"));
        EXPECT_FALSE(fs::is_regular_file("t61s1"));
    }
}

// A check file is read only when it is whole, stamped and possible; any other is
// reported as corrupt, the current one and the backup each with its message.
TEST_F(CheckpointFiles, CheckFilesAreReadOnlyWhenValid) {
    const std::string corrupt = "\nThe check file appears to be corrupt. Trying the backup file.\n";
    const std::string backup_corrupt = "\nThe backup check file appears to be corrupt.\n";
    const check_record good = stamped(make_check(61, 500));
    // Returns whether the file was accepted together with the text on stderr, so one comparison
    // covers both. There is no backup at this point, so a refused file produces just the first
    // message.
    const auto read = [&](const check_record& current, size_t drop = 0) {
        put_file("c61v1", current, drop);
        testing::internal::CaptureStderr();
        const stage1_check_files files = read_stage1_check_files(61, any_check);
        const std::string err = testing::internal::GetCapturedStderr();
        return std::make_pair(files.current.has_value(), err);
    };
    // Each bit of both residues and of the trailer is flipped in turn. Unlike a checkpoint, a
    // check file without its marker is not accepted as an older one.
    for (size_t bit = 0; bit < 32 * good.words.size(); ++bit) {
        check_record bad = good;
        bad.words[bit / 32] ^= 1u << (bit % 32);
        ASSERT_EQ(read(bad), std::make_pair(false, corrupt)) << "bit " << bit;
    }
    EXPECT_EQ(read(good), std::make_pair(true, std::string()));
    EXPECT_EQ(read(good, 1), std::make_pair(false, corrupt)) << "a byte short";

    using edit = std::function<void(check_record&)>;
    const auto set = [](int word, uint32_t value) { return edit([=](check_record& c) { c.trailer(word) = value; }); };
    struct field_case {
        const char* what;
        edit change;
        bool possible;
    };
    // The rows start from iteration 5001, anchor 3001 and 19 blocks of 100. 21 blocks would reach
    // 3001 + 2100 = 5101, past the checkpoint. 0x80000000 blocks times 100 is a multiple of 2^32,
    // so a 32-bit product would be 0 and seem to fit. A block length of 1 with 1999 blocks ends at
    // 5000 and is possible.
    const field_case cases[] = {
        {"as written", set(cw_blocks, 19), true},
        {"no marker", set(cw_marker, 0), false},
        {"another exponent", set(cw_exponent, 59), false},
        {"B1 0", set(cw_b1, 0), false},
        {"B1 beyond 2^31", set(cw_b1, 0x80000000u), false},
        {"block 0", set(cw_block, 0), false},
        {"block 1", [](check_record& c) { c.trailer(cw_block) = 1, c.trailer(cw_blocks) = 1999; }, true},
        {"block beyond the longest", set(cw_block, k_max_check_block + 1), false},
        {"anchor 0", set(cw_anchor, 0), false},
        {"anchor at the checkpoint's iteration", set(cw_anchor, 5001), false},
        {"anchor just before it, no block",
         [](check_record& c) {
             // The anchor is one iteration before the checkpoint and no block is complete. The
             // product has then taken in nothing but the anchor, so the two residues must be
             // equal; the next row leaves them different and is refused.
             c.trailer(cw_anchor) = 5000, c.trailer(cw_blocks) = 0;
             std::copy(c.anchor(), c.anchor() + c.residue_count(), c.product());
         },
         true},
        {"no block, and a product other than the anchor",
         [](check_record& c) { c.trailer(cw_anchor) = 5000, c.trailer(cw_blocks) = 0; }, false},
        {"anchor 1 at the start value 3",
         [](check_record& c) {
             // Anchor 1 is the start of stage 1, where the residue must be the start value 3. 49
             // blocks of 100 from there end at 4901, so the counters fit and the residue decides
             // this row and the next.
             c.trailer(cw_anchor) = 1, c.trailer(cw_blocks) = 49;
             std::fill(c.anchor(), c.anchor() + c.residue_count(), 0u);
             c.anchor()[0] = 3;
         },
         true},
        {"anchor 1 at another value", [](check_record& c) { c.trailer(cw_anchor) = 1, c.trailer(cw_blocks) = 49; },
         false},
        {"more blocks than fit", set(cw_blocks, 21), false},
        {"blocks times block beyond 2^32", set(cw_blocks, 0x80000000u), false},
        {"iteration beyond 2^31", set(cw_iteration, 0x80000000u), false},
        {"the base of an extension", set(cw_base, 0x89abcdefu), true},
        {"unused word 8", set(cw_base + 1, 1), false},
        {"unused word 13", set(13, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check_record changed = make_check(61, 500);
        c.change(changed);
        // The change is made before stamping, so the CRC is right and the refusal must come from
        // the changed field. The row without a marker is left unstamped, since stamping would put
        // back what it tests.
        if (changed.trailer(cw_marker) == 0 && std::string(c.what) != "no marker") changed = stamped(changed);
        EXPECT_EQ(read(changed), std::make_pair(c.possible, c.possible ? std::string() : corrupt));
    }

    // The caller's check decides as well; the backup has its own message.
    put_file("c61v1", good);
    // The backup is 4 bytes short and fails on its size. The current file is whole, but the
    // function passed in asks for B1 = 19000 while it holds 20000. Both are refused for different
    // reasons, and each has its own message.
    put_file("t61v1", good, 4);
    testing::internal::CaptureStderr();
    const stage1_check_files files = read_stage1_check_files(61, [](const check_record& c) {
        return c.trailer(cw_b1) == 19000;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), corrupt + backup_corrupt);
    EXPECT_FALSE(files.current || files.backup);
}

}  // namespace
