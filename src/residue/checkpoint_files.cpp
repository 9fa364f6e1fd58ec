// Checkpoint files: a current and a previous record per exponent and stage, the
// rotation that keeps the previous record while the current one is rewritten, the
// reading with fall-back to the backup, and the optional save-all copies; beside
// the stage-1 records, the files of the stage-1 check's state, in the same rotation.
// Files are the record's words in the machine's byte order (little-endian).
// Trailer word 22 holds a CRC-32 of every other word and word 23 a marker that says
// the CRC is there; files written before the CRC have 0 in both and still load.
// Since such a file carries nothing that vouches for it, every record is also
// checked field by field against what a run could have written; one that fails
// is corrupt like a damaged file.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>

#include "residue/residue.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct file_names {
    char current[32];
    char backup[32];
};

file_names names_for(int p, int stage) {
    file_names names;
    snprintf(names.current, sizeof names.current, "c%ds%d", p, stage);
    snprintf(names.backup, sizeof names.backup, "t%ds%d", p, stage);
    return names;
}

// The base of an extension of stage 1: one file, written once.
std::string base_name_for(int p) {
    char name[32];
    snprintf(name, sizeof name, "c%db1", p);
    return name;
}

file_names check_names_for(int p) {
    file_names names;
    snprintf(names.current, sizeof names.current, "c%dv1", p);
    snprintf(names.backup, sizeof names.backup, "t%dv1", p);
    return names;
}

// CRC-32 with the reflected polynomial 0xEDB88320, four bytes at a time
// (slicing by four): table k maps a byte to its CRC after k more zero bytes.
using crc_tables = std::array<std::array<uint32_t, 256>, 4>;

crc_tables make_crc_tables() {
    crc_tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b)
        for (int k = 1; k < 4; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    return t;
}

// Feeds the little-endian bytes of count words into a running (inverted) CRC.
uint32_t crc_words(uint32_t crc, const uint32_t* words, size_t count) {
    static const crc_tables t = make_crc_tables();
    for (size_t k = 0; k < count; ++k) {
        crc ^= words[k];
        crc = t[3][crc & 0xFFu] ^ t[2][(crc >> 8) & 0xFFu] ^ t[1][(crc >> 16) & 0xFFu] ^ t[0][crc >> 24];
    }
    return crc;
}

// Digits of q + 1 bits (q = p / n) and their sign must fit the 32-bit digit
// words and the shifts of the digit conversions.
constexpr uint32_t k_max_digit_bits = 29;

// Trailer words 8, 9 and 24 are written as 0 by both stages (6 and 7 by some
// records of each).
bool unused_words_zero(const checkpoint_record& r) {
    return r.trailer(8) == 0 && r.trailer(9) == 0 && r.trailer(ck_trailer_words - 1) == 0;
}

// A stage-1 record as the P-1 driver writes it: stage 1, 2 or 3 (or one of them
// marked as having its result written, 5 to 8); a B1, and the B1 of the base below
// it in an extension under way (stage 3); a length that is a whole number of K
// whose digits fit; no plan. Its iteration is the caller's check (it depends on E).
bool stage1_words_possible(const checkpoint_record& r) {
    const uint32_t n = r.trailer(ck_fft_length), stage = r.trailer(ck_stage), b1 = r.trailer(ck_b1);
    const bool marked = stage > k_result_after_stage1 && stage <= k_result_after_stage2;
    if ((stage < 1 || stage > 3) && !marked) return false;
    if (b1 < 1 || b1 > INT_MAX || r.trailer(ck_stage1_time) > INT_MAX) return false;
    const uint32_t base_b1 = r.trailer(ck_base_b1);
    if (base_b1 == 0 ? r.trailer(ck_base_crc) != 0 : stage != 3 || base_b1 >= b1) return false;
    if (n < 1024 || n > INT_MAX || n % 1024 != 0 || static_cast<uint32_t>(r.p) / n > k_max_digit_bits) return false;
    for (int k = ck_b2; k <= ck_loop_time; ++k)
        if (r.trailer(k) != 0) return false;
    return unused_words_zero(r);
}

// A stage-2 record continues the stage-1 record it was started from: words W to
// W+5 are copies of it (another B1, say, is a foreign record). Its plan, position
// and continuation words are the caller's check.
bool stage2_words_possible(const checkpoint_record& r, const checkpoint_record& stage1) {
    for (int k = ck_exponent; k <= ck_b1; ++k)
        if (r.trailer(k) != stage1.trailer(k)) return false;
    return unused_words_zero(r);
}

enum class read_outcome { missing, invalid, valid };

// Valid: the file holds at least the record's bytes, its exponent word is p, its
// marker word is either 0 (written before the CRC) or the marker with a CRC that
// matches, and its words are possible. Only a valid file replaces out, with its
// words as read.
template <class Possible>
read_outcome read_record_file(const char* name, int p, checkpoint_record& out, Possible possible) {
    file_ptr file(fopen(name, "rb"));
    if (!file) return read_outcome::missing;
    checkpoint_record scratch(p);
    const size_t got = fread(scratch.words.data(), sizeof(uint32_t), scratch.words.size(), file.get());
    if (got != scratch.words.size() || scratch.trailer(ck_exponent) != static_cast<uint32_t>(p))
        return read_outcome::invalid;
    const uint32_t marker = scratch.trailer(ck_marker);
    if (marker != 0 && (marker != k_checkpoint_marker || scratch.trailer(ck_crc) != checkpoint_crc(scratch)))
        return read_outcome::invalid;
    if (!possible(scratch)) return read_outcome::invalid;
    out = std::move(scratch);
    return read_outcome::valid;
}

// Current file first, then the backup; true when one was adopted.
template <class Possible>
bool read_pair(const file_names& names, int p, checkpoint_record& record, Possible possible) {
    const read_outcome current = read_record_file(names.current, p, record, possible);
    if (current == read_outcome::valid) return true;
    if (current == read_outcome::invalid)
        fprintf(stderr, "\nThe checkpoint appears to be corrupt. Trying the backup file.\n");
    const read_outcome backup = read_record_file(names.backup, p, record, possible);
    if (backup == read_outcome::valid) return true;
    if (backup == read_outcome::invalid)
        fprintf(stderr, "\nThe backup appears to be corrupt. Restarting test.\n");
    return false;
}

// Writes words, with crc and marker in place of the two words from crc_at on (the
// words in memory are left as they are); false when the open, a write, the flush
// or the close fails.
bool write_words_file(const char* name, const std::vector<uint32_t>& words, size_t crc_at, uint32_t crc,
                      uint32_t marker) {
    FILE* file = fopen(name, "wb");
    if (!file) return false;
    const uint32_t stamp[2] = {crc, marker};
    const size_t rest = words.size() - crc_at - 2;
    bool ok = fwrite(words.data(), sizeof(uint32_t), crc_at, file) == crc_at;
    ok = ok && fwrite(stamp, sizeof(uint32_t), 2, file) == 2;
    ok = ok && fwrite(words.data() + crc_at + 2, sizeof(uint32_t), rest, file) == rest;
    ok = fflush(file) == 0 && ok;
    ok = fclose(file) == 0 && ok;
    return ok;
}

// Every word of the record, with its CRC and the marker in trailer words 22 and 23.
bool write_record_file(const char* name, const checkpoint_record& record) {
    return write_words_file(name, record.words, static_cast<size_t>(record.residue_count()) + ck_crc,
                            checkpoint_crc(record), k_checkpoint_marker);
}

bool write_check_file(const char* name, const check_record& check) {
    return write_words_file(name, check.words, 2 * static_cast<size_t>(check.residue_count()) + cw_crc,
                            check_crc(check), k_check_marker);
}

// Moves the current file to the backup name and writes a new current one with
// write(name). A partial current file must not shadow the last good one: when
// the write fails, the previous current file is put back and false is returned.
template <class Write>
bool rotate_and_write(const file_names& names, Write write) {
    remove(names.backup);
    const bool rotated = rename(names.current, names.backup) == 0;
    if (write(names.current)) return true;
    remove(names.current);
    if (rotated) rename(names.backup, names.current);
    return false;
}

// Takes back a rotate_and_write that succeeded: the previous current file is
// current again (its backup, removed by the rotation, stays gone).
void undo_rotation(const file_names& names) {
    remove(names.current);
    rename(names.backup, names.current);
}

bool write_pair(const file_names& names, const checkpoint_record& record, int p) {
    if (config().selftest_level != 0) return true;
    if (!rotate_and_write(names, [&](const char* name) { return write_record_file(name, record); })) {
        fprintf(stderr, "Couldn't write checkpoint.\n");
        return false;
    }
    if (switches().save_all_state == 1) {
        // Best effort: a copy that cannot be written is not reported.
        const std::string copy = save_all_copy_name(record, p);
        write_record_file(copy.c_str(), record);
    }
    return true;
}

// The words every check file holds, whoever wrote it (see residue.h).
bool check_words_possible(const check_record& c) {
    const uint32_t iteration = c.trailer(cw_iteration), anchor = c.trailer(cw_anchor), block = c.trailer(cw_block);
    if (c.trailer(cw_b1) < 1 || c.trailer(cw_b1) > INT_MAX || iteration > INT_MAX) return false;
    if (block < 1 || block > k_max_check_block || anchor < 1 || anchor >= iteration) return false;
    if (static_cast<uint64_t>(c.trailer(cw_blocks)) * block > iteration - 1 - anchor) return false;
    for (int k = cw_base + 1; k < cw_crc; ++k)
        if (c.trailer(k) != 0) return false;
    // What is known of the residues: a chain on the base 3 is at 3 after iteration
    // 1 (an extension's at its base), and
    // before the first block is taken the product is the anchor itself.
    const size_t words = static_cast<size_t>(c.residue_count());
    if (anchor == 1 && c.trailer(cw_base) == 0 && (c.anchor()[0] != 3 || std::any_of(c.anchor() + 1, c.anchor() + words, [](uint32_t w) {
                            return w != 0;
                        })))
        return false;
    return c.trailer(cw_blocks) != 0 || std::equal(c.anchor(), c.anchor() + words, c.product());
}

// Valid: the file holds at least the check record's bytes, its exponent is p,
// it carries the marker and a matching CRC, and its words are possible.
read_outcome read_check_file(const char* name, int p, const check_possible& possible, std::optional<check_record>& out) {
    file_ptr file(fopen(name, "rb"));
    if (!file) return read_outcome::missing;
    check_record scratch(p);
    const size_t got = fread(scratch.words.data(), sizeof(uint32_t), scratch.words.size(), file.get());
    if (got != scratch.words.size() || scratch.trailer(cw_exponent) != static_cast<uint32_t>(p) ||
        scratch.trailer(cw_marker) != k_check_marker || scratch.trailer(cw_crc) != check_crc(scratch) ||
        !check_words_possible(scratch) || !possible(scratch))
        return read_outcome::invalid;
    out = std::move(scratch);
    return read_outcome::valid;
}

}  // namespace

uint32_t checkpoint_crc(const checkpoint_record& record) {
    const size_t head = static_cast<size_t>(record.residue_count()) + ck_crc;
    uint32_t crc = crc_words(0xFFFFFFFFu, record.words.data(), head);
    const uint32_t last = record.trailer(ck_trailer_words - 1);
    crc = crc_words(crc, &last, 1);
    return ~crc;
}

uint32_t check_crc(const check_record& check) {
    const size_t head = 2 * static_cast<size_t>(check.residue_count()) + cw_crc;
    return ~crc_words(0xFFFFFFFFu, check.words.data(), head);  // cw_marker is the last word
}

bool check_belongs_to(const check_record& check, const checkpoint_record& record) {
    return check.p == record.p && check.trailer(cw_iteration) == record.trailer(ck_iteration) &&
           check.trailer(cw_record_crc) == checkpoint_crc(record);
}

std::string save_all_copy_name(const checkpoint_record& record, int p) {
    char name[2 * k_text_len + 64];
    snprintf(name, sizeof name, "%s/s%d.%d.%s.txt", config().save_folder, p,
             static_cast<int>(record.trailer(ck_iteration)), last_residue_text());
    return name;
}

checkpoint_record read_stage1_checkpoint(int p, record_check possible) {
    checkpoint_record record(p);
    const auto adoptable = [&](const checkpoint_record& r) { return stage1_words_possible(r) && possible(r); };
    if (config().selftest_level == 0 && read_pair(names_for(p, 1), p, record, adoptable)) return record;
    record.trailer(ck_exponent) = static_cast<uint32_t>(p);
    record.trailer(ck_iteration) = 1;
    return record;
}

bool read_stage2_checkpoint(int p, checkpoint_record& record, record_check possible) {
    if (config().selftest_level != 0 || record.trailer(ck_stage) != 2) return false;
    const checkpoint_record stage1 = record;
    const auto adoptable = [&](const checkpoint_record& r) { return stage2_words_possible(r, stage1) && possible(r); };
    if (read_pair(names_for(p, 2), p, record, adoptable)) {
        printf("Stage 2 checkpoint found.\n");
        return true;
    }
    printf("No stage 2 checkpoint.\n");
    return false;
}

bool write_stage1_checkpoint(const checkpoint_record& record, int p) {
    return write_pair(names_for(p, 1), record, p);
}

bool write_stage2_checkpoint(const checkpoint_record& record, int p) {
    return write_pair(names_for(p, 2), record, p);
}

stage1_check_files read_stage1_check_files(int p, const check_possible& possible) {
    stage1_check_files files;
    if (config().selftest_level != 0) return files;
    const file_names names = check_names_for(p);
    if (read_check_file(names.current, p, possible, files.current) == read_outcome::invalid)
        fprintf(stderr, "\nThe check file appears to be corrupt. Trying the backup file.\n");
    if (read_check_file(names.backup, p, possible, files.backup) == read_outcome::invalid)
        fprintf(stderr, "\nThe backup check file appears to be corrupt.\n");
    return files;
}

bool write_stage1_checkpoint(const checkpoint_record& record, const check_record& check, int p) {
    if (config().selftest_level != 0) return true;
    const file_names checks = check_names_for(p);
    if (!rotate_and_write(checks, [&](const char* name) { return write_check_file(name, check); })) {
        fprintf(stderr, "Couldn't write checkpoint.\n");
        return false;
    }
    if (write_stage1_checkpoint(record, p)) return true;
    // The checkpoint stays as it was: so does the check file that goes with it.
    undo_rotation(checks);
    return false;
}

void delete_checkpoint_files(int p) {
    const file_names stage2 = names_for(p, 2);
    remove(stage2.backup);
    if (config().keep_stage1_save_file != 0) return;
    for (const file_names& stage1 : {names_for(p, 1), check_names_for(p)}) {
        remove(stage1.current);
        remove(stage1.backup);
    }
    remove(base_name_for(p).c_str());
    remove(stage2.current);
}

void delete_stage2_checkpoints(int p) {
    const file_names stage2 = names_for(p, 2);
    remove(stage2.current);
    remove(stage2.backup);
}

bool write_stage1_base(const checkpoint_record& record, int p) {
    if (config().selftest_level != 0) return true;
    const std::string name = base_name_for(p);
    if (write_record_file(name.c_str(), record)) return true;
    remove(name.c_str());
    fprintf(stderr, "Couldn't write checkpoint.\n");
    return false;
}

std::optional<checkpoint_record> read_stage1_base(int p, record_check possible) {
    if (config().selftest_level != 0) return std::nullopt;
    checkpoint_record record(p);
    const auto adoptable = [&](const checkpoint_record& r) { return stage1_words_possible(r) && possible(r); };
    if (read_record_file(base_name_for(p).c_str(), p, record, adoptable) != read_outcome::valid) return std::nullopt;
    return record;
}

void delete_stage1_base(int p) { remove(base_name_for(p).c_str()); }

bool replace_stage1_checkpoint(const checkpoint_record& record, int p) {
    const file_names names = names_for(p, 1);
    remove(names.backup);
    remove(names.current);
    return write_pair(names, record, p);
}

bool result_written(const checkpoint_record& record) {
    const uint32_t stage = record.trailer(ck_stage);
    return stage > k_result_after_stage1 && stage <= k_result_after_stage2;
}

uint32_t stage_before_mark(const checkpoint_record& record) {
    const uint32_t stage = record.trailer(ck_stage);
    if (stage == k_result_after_stage2) return 2;
    return result_written(record) ? stage - k_result_after_stage1 : stage;
}
