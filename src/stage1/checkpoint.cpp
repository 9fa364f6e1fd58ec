// Checkpoint files: a current and a previous record per exponent and stage, the
// rotation that keeps the previous record while the current one is rewritten, the
// reading with fall-back to the backup, and the optional save-all copies.
// Files are the record's words in the machine's byte order (little-endian).
#include <cstdio>
#include <memory>

#include "stage1/stage1.h"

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

enum class read_outcome { missing, invalid, valid };

// Valid: the file holds at least the record's bytes and its exponent word is p.
// Only a valid file replaces out.
read_outcome read_record_file(const char* name, int p, checkpoint_record& out) {
    file_ptr file(fopen(name, "rb"));
    if (!file) return read_outcome::missing;
    checkpoint_record scratch(p);
    const size_t got = fread(scratch.words.data(), sizeof(uint32_t), scratch.words.size(), file.get());
    if (got != scratch.words.size() || scratch.trailer(ck_exponent) != static_cast<uint32_t>(p))
        return read_outcome::invalid;
    out = std::move(scratch);
    return read_outcome::valid;
}

// Current file first, then the backup; true when one was adopted.
bool read_pair(const file_names& names, int p, checkpoint_record& record) {
    const read_outcome current = read_record_file(names.current, p, record);
    if (current == read_outcome::valid) return true;
    if (current == read_outcome::invalid)
        fprintf(stderr, "\nThe checkpoint appears to be corrupt. Trying the backup file.\n");
    const read_outcome backup = read_record_file(names.backup, p, record);
    if (backup == read_outcome::valid) return true;
    if (backup == read_outcome::invalid)
        fprintf(stderr, "\nThe backup appears to be corrupt. Restarting test.\n");
    return false;
}

// Writes every byte of the record; a failed write, flush or close is reported.
bool write_record_file(const char* name, const checkpoint_record& record) {
    FILE* file = fopen(name, "wb");
    if (!file) return false;
    bool ok = fwrite(record.words.data(), sizeof(uint32_t), record.words.size(), file) ==
              record.words.size();
    ok = fflush(file) == 0 && ok;
    ok = fclose(file) == 0 && ok;
    return ok;
}

bool write_pair(const file_names& names, const checkpoint_record& record, int p) {
    if (settings.selftest_level != 0) return true;
    remove(names.backup);
    const bool rotated = rename(names.current, names.backup) == 0;
    if (!write_record_file(names.current, record)) {
        fprintf(stderr, "Couldn't write checkpoint.\n");
        // A partial current file must not shadow the last good record: put the
        // previous record back as the current file.
        remove(names.current);
        if (rotated) rename(names.backup, names.current);
        return false;
    }
    if (settings.save_all_state == 1) {
        // Best effort: a copy that cannot be written is not reported.
        const std::string copy = save_all_copy_name(record, p);
        write_record_file(copy.c_str(), record);
    }
    return true;
}

}  // namespace

std::string save_all_copy_name(const checkpoint_record& record, int p) {
    char name[2 * k_text_len + 64];
    snprintf(name, sizeof name, "%s/s%d.%d.%s.txt", settings.save_folder, p,
             static_cast<int>(record.trailer(ck_iteration)), settings.residue_text);
    return name;
}

checkpoint_record read_stage1_checkpoint(int p) {
    checkpoint_record record(p);
    if (settings.selftest_level == 0 && read_pair(names_for(p, 1), p, record)) return record;
    record.trailer(ck_exponent) = static_cast<uint32_t>(p);
    record.trailer(ck_iteration) = 1;
    return record;
}

bool read_stage2_checkpoint(int p, checkpoint_record& record) {
    if (settings.selftest_level != 0 || record.trailer(ck_stage) != 2) return false;
    if (read_pair(names_for(p, 2), p, record)) {
        printf("Stage 2 checkpoint found.\n");
        settings.b1 = static_cast<int>(record.trailer(ck_b1));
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
