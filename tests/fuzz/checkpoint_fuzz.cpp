// Fuzzes the checkpoint reader. The input picks an exponent and holds the seven
// files c<p>s1, t<p>s1, c<p>s2, t<p>s2, c<p>v1, t<p>v1 and c<p>b1 (each a 16-bit
// length and its bytes; a file the input ends before is absent). Whatever the
// files hold, the stage-1 reader returns a record of the right size for p whose
// exponent word is p, a stage-2 record is adopted only for p, only as a
// continuation of the stage-1 record (the same stage-1 words) and only with a plan
// that the plan could have made, a check file is read only whole, stamped, for p
// and with counters that fit together, and the base of an extension only as a
// stage-1 record of p.
#include <unistd.h>

#include <cstring>

#include "fuzz_input_file.h"
#include "residue/residue.h"
#include "stage1/stage1.h"
#include "stage2/stage2.h"

namespace {

// Exponents with one, two and three residue words and a word-count boundary.
const int k_exponents[] = {61, 89, 127, 31, 32, 33, 521, 81119};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool in_dir = chdir(fuzz::scratch_dir().c_str()) == 0;
    if (!in_dir) abort();
    if (size < 1) return 0;
    const int p = k_exponents[data[0] % (sizeof k_exponents / sizeof k_exponents[0])];
    ++data;
    --size;

    const std::string e = std::to_string(p);
    const std::string names[7] = {"c" + e + "s1", "t" + e + "s1", "c" + e + "s2", "t" + e + "s2",
                                  "c" + e + "v1", "t" + e + "v1", "c" + e + "b1"};
    for (const auto& name : names) {
        unlink(name.c_str());
        if (size < 2) continue;
        size_t len = data[0] | (static_cast<size_t>(data[1]) << 8);
        data += 2;
        size -= 2;
        if (len == 0xffff) continue;  // no file at all
        if (len > size) len = size;
        fuzz::write_file(name, data, len);
        data += len;
        size -= len;
    }

    fuzz::reset_state();
    const size_t words = static_cast<size_t>(residue_words(p)) + ck_trailer_words;
    checkpoint_record record = read_stage1_checkpoint(p, stage1_iteration_possible);
    if (record.words.size() != words || record.trailer(ck_exponent) != static_cast<uint32_t>(p))
        abort();
    const checkpoint_record stage1 = record;

    const stage1_check_files checks = read_stage1_check_files(p, [](const check_record&) { return true; });
    for (const std::optional<check_record>& c : {checks.current, checks.backup}) {
        if (!c) continue;
        if (c->words.size() != 2 * static_cast<size_t>(residue_words(p)) + cw_trailer_words) abort();
        if (c->trailer(cw_exponent) != static_cast<uint32_t>(p) || c->trailer(cw_marker) != k_check_marker ||
            c->trailer(cw_crc) != check_crc(*c))
            abort();
        const uint64_t iteration = c->trailer(cw_iteration), anchor = c->trailer(cw_anchor);
        const uint64_t block = c->trailer(cw_block), blocks = c->trailer(cw_blocks);
        if (anchor < 1 || anchor >= iteration || block < 1 || block > k_max_check_block ||
            blocks * block > iteration - 1 - anchor)
            abort();
        (void)check_belongs_to(*c, stage1);
    }

    const std::optional<checkpoint_record> base = read_stage1_base(p, stage1_iteration_possible);
    if (base && (base->words.size() != words || base->trailer(ck_exponent) != static_cast<uint32_t>(p) ||
                 !stage1_iteration_possible(*base)))
        abort();

    const bool adopted = read_stage2_checkpoint(p, record, stored_plan_possible);
    if (record.words.size() != words || record.trailer(ck_exponent) != static_cast<uint32_t>(p))
        abort();
    if (!adopted) return 0;
    for (int k = ck_exponent; k <= ck_b1; ++k)
        if (record.trailer(k) != stage1.trailer(k)) abort();
    if (!stored_plan_possible(record)) abort();
    return 0;
}
