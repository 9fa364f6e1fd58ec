// A residue on the host: the digit layout of an exponent and FFT length, the
// conversions between packed words and digit vectors, the residue line of the
// progress output, and the checkpoint files both stages read and write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

// ---- the digit layout -----------------------------------------------------------
// Digit i of n starts at bit ceil(i p / n) and has q = p / n bits, or q + 1 for a
// big digit: digit 0 is big, digit n - 1 small, and digit i between them is big
// when i (p mod n) mod n >= n - p mod n.
struct digit_layout {
    int p = 0;
    int n = 0;
    int q = 0;  // p / n
    std::vector<uint8_t> big;  // n entries: 1 for a digit of q + 1 bits
};
// The layout of p bits in n digits.
digit_layout layout_of(int p, int n);

// ---- conversions ------------------------------------------------------------------
// packed residue (ceil(p/32) words) -> n non-negative digits.
void unpack_digits(int* digits, const uint32_t* packed, const digit_layout& layout);
// Non-negative digits -> balanced digits, in place.
void balance_digits(int* digits, const digit_layout& layout);
// Signed digits, also ones beyond their base (as products leave them) ->
// non-negative digits of the same residue, in place, carrying from the digit that
// holds bit offset for count digits (count 0: all n) and on until nothing is
// carried. Returns 1 when every digit is zero (the vector is left as it is), else 0.
int unbalance_digits(int* digits, const digit_layout& layout, int offset, int count);
// Non-negative digits -> packed residue (ceil(p/32) words); a digit beyond its
// base only carries into the following bits.
void pack_digits(uint32_t* packed, const int* digits, const digit_layout& layout);
// The balanced digits of a packed residue, as a residue is loaded.
std::vector<int> balanced_digits_of(const uint32_t* packed, const digit_layout& layout);
// The balanced digits a run starts from: the record's residue, or 1 for a fresh
// record (stage word 0), whose residue words become 1 as well. The residue does
// not depend on the FFT length, so a checkpoint of another length loads too.
std::vector<int> start_digits(checkpoint_record& record, const digit_layout& layout);

// ---- the residue line -----------------------------------------------------------
// Low 64 bits of a residue held as non-negative digits.
uint64_t residue_low64(const int* digits, const digit_layout& layout);
// 0, 1, and all ones with any subset of bits 0, 17, 34 and 51 cleared.
bool is_known_bad_residue(uint64_t low64);
// A residue that only a faulty computation gives: prints the abort message,
// requests a stop with checkpoint and returns true.
bool refuse_known_bad_residue(uint64_t low64);
// Prints "M%d, 0x%s, n = %dK, <banner>" (no line break) for non-negative digits;
// a known bad value is refused as above.
void print_residue(const int* digits, const digit_layout& layout);
// The 16 hexadecimal digits of the residue line the process printed last (empty
// before the first): the save-all copies are named after it.
const char* last_residue_text();

// ---- checkpoint files ("c%ds1", "t%ds1", "c%ds2", "t%ds2") ----------------------
// Every write stores checkpoint_crc in trailer word 22 and this marker in word 23.
// A file whose word 23 is 0 predates the CRC and loads unchecked; any other value
// but the marker, or a CRC that does not match, makes the file corrupt.
inline constexpr uint32_t k_checkpoint_marker = 0x7FF7DEEDu;
// CRC-32 (reflected polynomial 0xEDB88320) of the little-endian bytes of every
// word of the record but trailer words 22 and 23.
uint32_t checkpoint_crc(const checkpoint_record& record);
// A file is adopted only when its words are possible: besides the size, the
// exponent and the CRC, the reader checks the words every record of its stage
// holds (stage, B1, length, unused words; for stage 2 the stage-1 words of the
// stage-1 record), and the caller's check the words its stage knows (the stage-1
// iteration against E, the stage-2 plan). One that fails is corrupt.
using record_check = bool (*)(const checkpoint_record& record);
// The current file, its backup on a fall-back, or a fresh record (iteration 1).
checkpoint_record read_stage1_checkpoint(int p, record_check possible);
// Adopts a valid stage-2 record into record; true when it did.
bool read_stage2_checkpoint(int p, checkpoint_record& record, record_check possible);
// Rotate c -> t, write c, then the save-all copy. False: not written (message printed);
// the previous record is then the current file again.
bool write_stage1_checkpoint(const checkpoint_record& record, int p);
bool write_stage2_checkpoint(const checkpoint_record& record, int p);
// Path of the save-all copy of a record: "<SaveFolder>/s<p>.<iteration>.<residue>.txt".
std::string save_all_copy_name(const checkpoint_record& record, int p);
// Removes the checkpoint files of p at the end of its run: all of them, or with
// KeepStage1SaveFile the backup of stage 2 alone, so that the stage-1 record and
// the last stage-2 record (the final product) stay for a later run to take further.
void delete_checkpoint_files(int p);
// Removes the stage-2 files of p (a larger B1 makes them of no use).
void delete_stage2_checkpoints(int p);

// ---- the base of an extension of stage 1 ("c%db1") ------------------------------
// The finished stage-1 record an extension starts from, written once before the
// extension's first checkpoint and removed once the extension is done.
bool write_stage1_base(const checkpoint_record& record, int p);
// The base file when it is valid (as a stage-1 record, with the caller's check).
std::optional<checkpoint_record> read_stage1_base(int p, record_check possible);
void delete_stage1_base(int p);

// ---- stage-1 check files ("c%dv1", "t%dv1") -------------------------------------
// The state of the stage-1 check that goes with one stage-1 checkpoint: the
// residue the check starts from (its anchor: the start of stage 1 or a residue
// the check has verified), the running product of the residues at the block
// boundaries since, and the counters. The words are the anchor's packed residue,
// the product's, then cw_trailer_words trailer words; every file carries the CRC.
enum check_word : int {
    cw_exponent = 0,
    cw_iteration = 1,  // the next-iteration word of the checkpoint it goes with
    cw_record_crc = 2,  // checkpoint_crc of that checkpoint
    cw_b1 = 3,
    cw_block = 4,  // iterations per block
    cw_anchor = 5,  // the iteration after which the anchor residue stands
    cw_blocks = 6,  // blocks taken into the product since the anchor
    cw_base = 7,  // the chain's base: 0 for 3, the CRC of the base record for an extension
    cw_crc = 14,  // CRC-32 of every other word
    cw_marker = 15,
    cw_trailer_words = 16,
};
inline constexpr uint32_t k_check_marker = 0x7FF7C4ECu;
// The longest block a check file may name.
inline constexpr uint32_t k_max_check_block = 1u << 20;

struct check_record {
    int p = 0;
    std::vector<uint32_t> words;

    check_record() = default;
    explicit check_record(int exponent)
        : p(exponent), words(2 * static_cast<size_t>(residue_words(exponent)) + cw_trailer_words, 0u) {}
    int residue_count() const { return residue_words(p); }
    uint32_t* anchor() { return words.data(); }
    const uint32_t* anchor() const { return words.data(); }
    uint32_t* product() { return words.data() + residue_words(p); }
    const uint32_t* product() const { return words.data() + residue_words(p); }
    uint32_t& trailer(int k) { return words[2 * static_cast<size_t>(residue_words(p)) + k]; }
    uint32_t trailer(int k) const { return words[2 * static_cast<size_t>(residue_words(p)) + k]; }
};

// CRC-32 of the little-endian bytes of every word but trailer words cw_crc and cw_marker.
uint32_t check_crc(const check_record& check);
// True when check was written with this checkpoint: the same next iteration and
// the checkpoint's CRC.
bool check_belongs_to(const check_record& check, const checkpoint_record& record);
// A check file is valid when it holds the record's words with the marker and a
// matching CRC, its exponent is p, its words are ones any check can hold (a block
// of 1 to k_max_check_block iterations, an anchor from iteration 1 on and before
// the checkpoint's, no more blocks than fit between them, a B1, unused words 0,
// the residue 3 for an anchor at iteration 1, a product equal to the anchor
// before a block is taken), and the caller's check passes.
using check_possible = std::function<bool(const check_record& check)>;
// Both check files of p, each when it is valid; an existing file that is not is
// reported as corrupt. Nothing is read in the self-test.
struct stage1_check_files {
    std::optional<check_record> current, backup;
};
stage1_check_files read_stage1_check_files(int p, const check_possible& possible);
// Writes the check file (rotated as the checkpoints are) and then the stage-1
// checkpoint, so that a stop between the two leaves the previous check file
// beside the checkpoint it goes with. When either write fails, both pairs are
// put back as they were and false is returned ("Couldn't write checkpoint.").
bool write_stage1_checkpoint(const checkpoint_record& record, const check_record& check, int p);
// Writes the stage-1 record as the only stage-1 file (no backup is kept).
bool replace_stage1_checkpoint(const checkpoint_record& record, int p);

// ---- the result mark ----------------------------------------------------------------
// Once an assignment's result lines are written, its stage-1 record says so in its
// stage word until the work line is gone, so that a stop or a crash in between
// never has the assignment run and reported twice: 4 + s after a result of stage
// 1 (s, 1 to 3, the word it had), 8 after stage 2. The layout stays as it was.
inline constexpr uint32_t k_result_after_stage1 = 4;
inline constexpr uint32_t k_result_after_stage2 = 8;
// True for a record whose assignment's result is written.
bool result_written(const checkpoint_record& record);
// The stage word the record had before its mark: s, or 2 (stage 2 can run again) after stage 2.
uint32_t stage_before_mark(const checkpoint_record& record);
