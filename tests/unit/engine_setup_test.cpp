// Engine set-up: length resolution, the threads file, the limits and the start
// residue, in a fresh working directory with a threads file for every length used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench.h"
#include "engine_test_util.h"

using namespace engine_test;

namespace {

// Engine set-up reads and changes process-wide state, so each test starts with the full length
// table, no chosen length and a directory of its own. TearDown puts the directory and the thread
// counts back.
class EngineSetup : public ::testing::Test {
protected:
    void SetUp() override {
        test_settings();
        CUDA_SAFE(cudaGetDeviceProperties(&settings.device, 0));
        for (int i = 0; i < k_default_fft_count; ++i) fft_lengths[i] = default_fft_lengths[i];
        settings.fft_count = k_default_fft_count;
        settings.fft_length = 0;
        old_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/veltrim-setup-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The threads file has a relative name, built from the device properties read above, so
        // the directory must change before a test writes the file.
        std::filesystem::current_path(dir_);
        threads_file_ = device_file_stem(settings.device.name) + "_threads.txt";
    }
    void TearDown() override {
        // Step out first, or the process would be left in a deleted working directory.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        settings.threads = 256;
        mult_threads = norm2_threads = 128;
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // rows are written before engine_setup runs. A row starts with the length in K, then the
    // norm1, mult and norm2 thread counts.
    void write_threads(const std::string& text) { std::ofstream(threads_file_) << text; }

    // Runs engine_setup; on success reads the start residue and frees the engine.
    int* setup(checkpoint_record& rec, int p, int* n, mpz_t start) {
        int iteration = 0, stage = 0, elapsed = 0;
        int* digits = engine_setup(rec, p, n, &iteration, &stage, &elapsed);
        stage_ = stage;
        if (digits) {
            // Device work must finish before g_residue is copied, and the copy must come before
            // the buffers are freed. The caller releases the returned digits with delete[]; on a
            // null return, start is untouched.
            SYNC_CHECKED();
            engine_view view(p, *n);
            view.read(start);
            free_engine_buffers();
            free_big_digit();
        }
        return digits;
    }

    // Reads g_residue of an engine set up by engine_setup.
    struct engine_view {
        int p, n;
        engine_view(int p_, int n_) : p(p_), n(n_) {}
        void read(mpz_t out) const {
            std::vector<double> x(n), e(n);
            CUDA_SAFE(cudaMemcpy(x.data(), g_residue, sizeof(double) * n, cudaMemcpyDeviceToHost));
            CUDA_SAFE(cudaMemcpy(e.data(), g_weights, sizeof(double) * n, cudaMemcpyDeviceToHost));
            // Undoes the weighting pair by pair. The odd digit divides by the size of its own
            // weight w1; the even one divides by w1 times a ratio chosen by the sign of e[k]:
            // 2^(r/n) when it is not negative, half of that otherwise, with r = p % n. For p =
            // 1000003 and n = 51200, r is 27203 and the ratios are about 1.445 and 0.723.
            const double t0 = -std::exp2(static_cast<double>(p % n - n) / n);
            const double t1 = -std::exp2(static_cast<double>(p % n) / n);
            std::vector<int> d(n);
            for (int k = 0; k < n; k += 2) {
                const double w1 = std::fabs(e[k + 1]);
                d[k + 1] = static_cast<int>(std::lrint(x[k + 1] / w1));
                d[k] = static_cast<int>(std::lrint(x[k] / (-w1 * (e[k] >= 0 ? t1 : t0))));
            }
            std::vector<uint32_t> w(residue_words(p));
            // The rounded digits can be negative, so they are made unsigned before their bits are
            // packed into words.
            unbalance_digits(d.data(), p, n, 0, n);
            pack_digits(d.data(), w.data(), p, n);
            from_words(out, w);
        }
    };

    std::filesystem::path old_, dir_;
    std::string threads_file_;
    int stage_ = 0;
};

int table_index_of(int k) {
    // k is in units of 1024. Only the first settings.fft_count entries count, so a shortened table
    // can turn a known length into -1.
    for (int i = 0; i < settings.fft_count; ++i)
        if (fft_lengths[i] == k) return i;
    return -1;
}

TEST_F(EngineSetup, FreshRecordChoosesTheEstimateAndStartsAtOne) {
    // p = 1000003 estimates 50K: the first table length of at least 50K is 50K.
    write_threads("   50  128   64   32   1.0\n   50   64   32  256   2.0\nbad line\n   50  100   64   32\n");
    checkpoint_record rec(1000003);
    rec.trailer(ck_iteration) = 1;
    // A leftover word at bit 96: start equals 1 below only if set-up clears the old residue.
    rec.residue()[3] = 77;
    big start;
    int n = 0;
    testing::internal::CaptureStdout();
    int* digits = setup(rec, 1000003, &n, start);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(digits, nullptr);
    delete[] digits;
    EXPECT_EQ(n, 50 * 1024);
    // Set-up replaces the setting with a table index, not a length.
    EXPECT_EQ(settings.fft_length, table_index_of(50));
    // The second valid line wins; a line with a count that is no power of two is ignored.
    EXPECT_EQ(out, "Using threads: norm1 64, mult 32, norm2 256.\n");
    EXPECT_EQ(stage_, 1);
    EXPECT_EQ(mpz_cmp_ui(start, 1), 0);
    EXPECT_EQ(rec.residue()[0], 1u);
    EXPECT_EQ(rec.residue()[3], 0u);
}

TEST_F(EngineSetup, CheckpointResidueLoadsAtAnotherLength) {
    const int p = 1000003;
    write_threads("   54  256  128  128   1.0\n   64  256  128  128   1.0\n");
    checkpoint_record rec(p);
    big x, start;
    random_residue(x, p, 17);
    const std::vector<uint32_t> w = to_words(x, p);
    std::copy(w.begin(), w.end(), rec.residue());
    // At 54K a digit averages 1000003 / 55296 = 18.08 bits, at 64K only 15.26. The two layouts
    // therefore differ, and getting x back from both shows that the words were split afresh for
    // each length.
    rec.trailer(ck_fft_length) = 54 * 1024;
    rec.trailer(ck_iteration) = 500;
    rec.trailer(ck_stage) = 1;
    int n = 0;
    testing::internal::CaptureStdout();
    // Resuming without a setting keeps the stored length; an index picks the table's.
    int* digits = setup(rec, p, &n, start);
    ASSERT_NE(digits, nullptr);
    delete[] digits;
    EXPECT_EQ(n, 54 * 1024);
    EXPECT_EQ(mpz_cmp(start, x), 0);
    settings.fft_length = table_index_of(64);
    digits = setup(rec, p, &n, start);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(digits, nullptr);
    delete[] digits;
    EXPECT_EQ(n, 64 * 1024);
    EXPECT_EQ(mpz_cmp(start, x), 0);
}

TEST_F(EngineSetup, RefusalsPrintTheirReasonAndAllocateNothing) {
    write_threads("   64  256  128  128   1.0\n    2   32 1024   32   1.0\n");
    struct refusal {
        int p, setting, table_count;
        const char* text;
    };
    // The first case puts about 8.87 bits in a digit (581453 / 65536). The second leaves the
    // length open but cuts the table to 10 entries, ending at 54K. The third takes mult 1024 from
    // the 2K row, and 4 * 1024 does not divide 2048.
    for (refusal r : {refusal{581453, 65536, k_default_fft_count,
                              "The fft length 64K is too large for the exponent 581453. Restart with smaller fft.\n"},
                      refusal{10000019, 0, 10, "The exponent 10000019 is beyond the FFT length table (largest 54K).\n"},
                      refusal{1000003, 2048, k_default_fft_count, "fft length 2048 must be divisible by 4 * mult threads 1024\n"}}) {
        SCOPED_TRACE(r.text);
        settings.fft_length = r.setting;
        settings.fft_count = r.table_count;
        settings.threads = 32;
        checkpoint_record rec(r.p);
        int n = 0, iteration = 0, stage = 0;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(engine_setup(rec, r.p, &n, &iteration, &stage, nullptr), nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.text);
        // A buffer left by an earlier successful set-up would fail this too, so setup has to free
        // the engine each time.
        EXPECT_EQ(g_residue, nullptr);
    }
    // One exponent more passes the size rule at 64K.
    settings.fft_count = k_default_fft_count;
    settings.fft_length = 65536;
    settings.threads = 256;
    checkpoint_record rec(581459);
    big start;
    int n = 0;
    testing::internal::CaptureStdout();
    int* digits = setup(rec, 581459, &n, start);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(digits, nullptr);
    delete[] digits;
    // The setting was given as the length 65536 and comes back as its index.
    EXPECT_EQ(settings.fft_length, table_index_of(64));
}

}  // namespace
