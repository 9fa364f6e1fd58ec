// Every single-bit flip of a checkpoint file is caught: the reader reports the
// current file as corrupt and adopts the backup, never the flipped record. Done
// for a stage-1 and a stage-2 record of a small exponent, each file written by
// the program's own writer so that it carries the check words the reader tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "stage1/stage1.h"

namespace fs = std::filesystem;

namespace {

class CheckpointBitFlips : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        saved_settings_ = settings;
        old_dir_ = fs::current_path();
        char tmpl[] = "/tmp/veltrim-flip-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::current_path(dir_);
        settings.selftest_level = 0;
        settings.save_all_state = 0;
    }
    void TearDown() override {
        fs::current_path(old_dir_);
        fs::remove_all(dir_);
        settings = saved_settings_;
    }

    // A record with every field in use, so that each trailer word holds a value.
    static checkpoint_record make_record(int p, int stage, uint32_t mark) {
        checkpoint_record r(p);
        for (int k = 0; k < r.residue_count(); ++k) r.residue()[k] = mark * 2654435761u + k;
        // The residue has p bits: the top word's bits above p - 1 stay 0.
        if (p % 32) r.residue()[r.residue_count() - 1] &= (1u << (p % 32)) - 1;
        r.trailer(ck_exponent) = static_cast<uint32_t>(p);
        r.trailer(ck_fft_length) = 4096;
        r.trailer(ck_iteration) = 100 + mark;
        r.trailer(ck_stage) = static_cast<uint32_t>(stage);
        r.trailer(ck_stage1_time) = 7;
        r.trailer(ck_b1) = 300;
        if (stage == 2) {
            r.trailer(ck_b2) = 116746;
            r.trailer(ck_d) = 2310;
            r.trailer(ck_e) = 6;
            r.trailer(ck_nrp) = 240;
            r.trailer(ck_pass_start) = 240;
            r.trailer(ck_centre) = 51 + mark;
            r.trailer(ck_bit_index) = 1234 + mark;
            r.trailer(ck_init_transforms) = 4502;
            r.trailer(ck_loop_transforms) = 2190 + mark;
        }
        return r;
    }
    static std::string slurp(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                      static_cast<std::streamsize>(bytes.size()));
    }

    run_settings saved_settings_;
    fs::path old_dir_, dir_;
};

TEST_P(CheckpointBitFlips, EveryFlipFallsBackToTheBackup) {
    const int stage = GetParam();
    const int p = 61;
    const std::string current = "c61s" + std::to_string(stage), backup = "t61s" + std::to_string(stage);
    const checkpoint_record older = make_record(p, stage, 1), newer = make_record(p, stage, 2);
    auto write = stage == 1 ? write_stage1_checkpoint : write_stage2_checkpoint;
    ASSERT_TRUE(write(older, p));
    ASSERT_TRUE(write(newer, p));  // the older record is now the backup
    const std::string good = slurp(current);
    ASSERT_EQ(good.size(), newer.byte_size());

    // Unflipped, the newer record is read back as it was written (the check
    // words it carries are the writer's business).
    auto read = [&](checkpoint_record& out) {
        if (stage == 1) {
            out = read_stage1_checkpoint(p);
            return true;
        }
        out = make_record(p, 2, 0);
        return read_stage2_checkpoint(p, out);
    };
    checkpoint_record got(p);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(read(got));
    testing::internal::GetCapturedStdout();
    const checkpoint_record newer_read = got;
    EXPECT_EQ(std::vector<uint32_t>(newer_read.words.begin(), newer_read.words.begin() + 22 + residue_words(p)),
              std::vector<uint32_t>(newer.words.begin(), newer.words.begin() + 22 + residue_words(p)));
    const std::string older_bytes = slurp(backup);

    int undetected = 0;
    std::string first_undetected;
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        std::string flipped = good;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        put(current, flipped);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool adopted = read(got);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const bool fell_back =
            adopted && err == "\nThe checkpoint appears to be corrupt. Trying the backup file.\n" &&
            std::string(reinterpret_cast<const char*>(got.words.data()), got.byte_size()) == older_bytes;
        if (!fell_back && undetected++ == 0)
            first_undetected = "bit " + std::to_string(bit) + " (word " + std::to_string(bit / 32) + ")";
    }
    EXPECT_EQ(undetected, 0) << "of " << good.size() * 8 << " flips; first: " << first_undetected;
}

INSTANTIATE_TEST_SUITE_P(Stages, CheckpointBitFlips, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Stage" + std::to_string(info.param);
                         });

}  // namespace
