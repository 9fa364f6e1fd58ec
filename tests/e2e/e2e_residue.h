// End-to-end helpers that know the program's files: a threads file that spares
// fresh directories the thread benchmark, a working directory set up with it and
// a work file, checkpoint words, and GMP's stage-1 residue to compare them with.
#pragma once

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "planner/planner.h"
#include "e2e_util.h"
#include "platform/platform.h"
#include "stage1/stage1.h"
#include "base/base.h"

namespace e2e {

// Thread counts for every length up to max_k, so no thread benchmark runs.
inline void write_threads_file(const work_dir& dir, int max_k = 512) {
    cudaDeviceProp prop{};
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    std::string lines;
    for (int k = 1; k <= max_k; ++k) lines += std::to_string(k) + " 128 128 128\n";
    dir.write(device_file_stem(prop.name) + "_threads.txt", lines);
}

// A fresh working directory with a threads file for every length up to max_k and
// the work file `work` (none when empty): the set-up of a run of the program.
class work_folder : public work_dir {
public:
    explicit work_folder(const std::string& work = "", int max_k = 512) {
        write_threads_file(*this, max_k);
        if (!work.empty()) write("worktodo.txt", work);
    }
};

// A checkpoint file as 32-bit words.
inline std::vector<uint32_t> read_words(const work_dir& dir, const std::string& name) {
    const std::string bytes = dir.read(name);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Words stamped with the CRC a file of the program carries: hand-made state that
// no damage check can tell from a file the program wrote.
inline void write_stamped_record(const work_dir& dir, const std::string& name, int p,
                                 const std::vector<uint32_t>& words) {
    checkpoint_record r(p);
    r.words = words;
    r.trailer(ck_crc) = checkpoint_crc(r);
    r.trailer(ck_marker) = k_checkpoint_marker;
    dir.write(name, std::string(reinterpret_cast<const char*>(r.words.data()), r.byte_size()));
}

inline void write_stamped_check(const work_dir& dir, const std::string& name, int p,
                                const std::vector<uint32_t>& words) {
    check_record c(p);
    c.words = words;
    c.trailer(cw_crc) = check_crc(c);
    c.trailer(cw_marker) = k_check_marker;
    dir.write(name, std::string(reinterpret_cast<const char*>(c.words.data()), c.words.size() * 4));
}

// The residue words of a record.
inline std::vector<uint32_t> residue_of(const std::vector<uint32_t>& record, int p) {
    return {record.begin(), record.begin() + residue_words(p)};
}

// 3^e mod M(p) as ceil(p/32) words, from GMP: left-to-right squarings, reduced by
// folding the bits above p onto the low ones (several times faster than mpz_powm
// for these sizes).
inline std::vector<uint32_t> gmp_power_of_three(int p, const mpz_class& e) {
    mpz_class m, x = 1, high;
    mpz_setbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    m -= 1;
    for (long bit = static_cast<long>(mpz_sizeinbase(e.get_mpz_t(), 2)) - 1; bit >= 0 && e != 0; --bit) {
        x *= x;
        if (mpz_tstbit(e.get_mpz_t(), static_cast<mp_bitcnt_t>(bit))) x *= 3;
        while (mpz_sizeinbase(x.get_mpz_t(), 2) > static_cast<size_t>(p)) {
            mpz_fdiv_q_2exp(high.get_mpz_t(), x.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
            mpz_fdiv_r_2exp(x.get_mpz_t(), x.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
            x += high;
        }
    }
    if (x == m) x = 0;
    std::vector<uint32_t> words(residue_words(p) + 1, 0u);
    mpz_export(words.data(), nullptr, -1, 4, 0, 0, x.get_mpz_t());
    words.resize(residue_words(p));
    return words;
}

// The stage-1 exponent E of b1 and p.
inline mpz_class stage1_exponent_of(int p, int b1, int* count = nullptr) {
    int bits_count = 0;
    const std::vector<uint32_t> bits = stage1_exponent(b1, p, &bits_count);
    mpz_class e;
    mpz_import(e.get_mpz_t(), bits.size(), -1, 4, 0, 0, bits.data());
    if (count) *count = bits_count;
    return e;
}

// The residue after the first `iterations` stage-1 iterations (all when -1),
// 3^(the top bits of E) mod M(p), as ceil(p/32) words, from GMP.
inline std::vector<uint32_t> gmp_stage1_residue(int p, int b1, int iterations = -1) {
    int count = 0;
    const mpz_class e = stage1_exponent_of(p, b1, &count);
    const int last = iterations >= 0 ? iterations : count;
    return gmp_power_of_three(p, e >> (count - last));
}

}  // namespace e2e
