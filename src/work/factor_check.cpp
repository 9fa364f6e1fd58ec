// The GCD at the end of each stage and the result lines it prints and appends
// to the results file and, as JSON, to the JSON results file.
#include <gmpxx.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "work/work.h"

uint64_t selftest_factor = 0;

namespace {

// The identifier goes into result lines unless it is empty or starts with N/A.
bool aid_shown(const char* aid) { return aid[0] != '\0' && strncasecmp(aid, "N/A", 3) != 0; }

// " (P-1, B1=..., B2=..., e=..., n=...K[, aid=...] banner)\n"
int print_tail(FILE* f, int b1, int b2, int n_k, bool with_aid) {
    if (with_aid)
        return std::fprintf(f, " (P-1, B1=%d, B2=%d, e=%d, n=%dK, aid=%s %s)\n", b1, b2, settings.e2, n_k,
                            settings.aid, k_banner);
    return std::fprintf(f, " (P-1, B1=%d, B2=%d, e=%d, n=%dK %s)\n", b1, b2, settings.e2, n_k, k_banner);
}

// The JSON line of the result (the B2 column is the B2 only after stage 2).
std::string json_result_line(int p, const mpz_class* factor, int b1, int n, int stage) {
    const std::string factor_text = factor ? factor->get_str(10) : "";
    result_record r{};
    r.exponent = p;
    r.factor = factor ? factor_text.c_str() : nullptr;
    r.b1 = b1;
    r.stage2_ran = stage == 2;
    r.b2 = settings.b2;
    r.e = settings.e2;
    r.fft_length = n;
    r.aid = aid_shown(settings.aid) ? settings.aid : nullptr;
    r.when = std::time(nullptr);
    return format_result_json(r);
}

// Appends the result line, and its JSON line when those are on, under the lock of
// the results file. The JSON line goes first and is taken back when the text line
// fails, so that a result is recorded in both files or, as far as it lies with
// this process, in neither. False (with a message) when a line may not have
// reached its file; the caller must then keep the assignment.
bool append_result(int p, const mpz_class* factor, int b1, int b2, int n, int stage) {
    const char* path = settings.results_file;
    const char* json_path = settings.json_results_file;
    const int n_k = n / 1024;
    FILE* f = open_with_lock(path, "a");
    bool ok = f != nullptr;
    bool json_ok = true;
    std::optional<line_appender> json_file;
    if (f && json_path[0] != '\0') {
        json_file.emplace(json_path);
        json_ok = json_file->append(json_result_line(p, factor, b1, n, stage));
    }
    if (f && json_ok) {
        if (factor) {
            ok = std::fprintf(f, "M%d has a factor: ", p) >= 0 && mpz_out_str(f, 10, factor->get_mpz_t()) != 0;
        } else {
            ok = std::fprintf(f, "M%d found no factor", p) >= 0;
        }
        ok = ok && print_tail(f, b1, b2, n_k, aid_shown(settings.aid)) >= 0;
        ok = ok && std::fflush(f) == 0 && !std::ferror(f);
        if (!ok && json_file) json_file->take_back();
    }
    if (json_file && !json_file->close()) json_ok = false;
    if (close_with_lock(f) != 0) ok = false;
    if (!json_ok)
        std::fprintf(stderr, "Cannot write the result to %s (%s); the assignment stays in the work file.\n",
                     json_path, std::strerror(json_file->error()));
    if (!ok) std::fprintf(stderr, "Cannot write the result to %s; the assignment stays in the work file.\n", path);
    return ok && json_ok;
}

}  // namespace

int factor_check(const uint32_t* residue, int p, int n, int stage, bool last) {
    mpz_class x, m, g;
    mpz_import(x.get_mpz_t(), static_cast<size_t>(residue_words(p)), -1, 4, 0, 0, residue);
    if (stage == 1) x -= 1;
    mpz_setbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    m -= 1;

    // A stage-1 value of 0 (residue 1) takes no GCD: it says nothing about a
    // factor. A stage-2 product of 0 means M(p) divides it, and gcd(M(p), 0) =
    // M(p) is reported, so that outcome is never lost as "no factor".
    bool found = false;
    if (stage != 1 || x != 0) {
        mpz_gcd(g.get_mpz_t(), m.get_mpz_t(), x.get_mpz_t());
        found = g != 1;
    }
    const int n_k = n / 1024;
    const int b1 = settings.b1;
    const bool selftest = settings.selftest_level != 0;

    if (found) {
        const int b2_column = stage == 1 ? b1 : settings.b2;
        std::printf("M%d has a factor: ", p);
        mpz_out_str(stdout, 10, g.get_mpz_t());
        print_tail(stdout, b1, b2_column, n_k, false);
        std::fflush(stdout);
        if (selftest) {
            std::vector<uint64_t> limbs(mpz_sizeinbase(g.get_mpz_t(), 2) / 64 + 1, 0);
            mpz_export(limbs.data(), nullptr, -1, 8, 0, 0, g.get_mpz_t());
            selftest_factor = limbs[0];
            return 1;
        }
        return append_result(p, &g, b1, b2_column, n, stage) ? 1 : -1;
    }

    // Without a stage 2 the bound covered is B1.
    const int b2_column = stage == 1 ? b1 : settings.b2;
    std::printf("M%d Stage %d found no factor", p, stage);
    print_tail(stdout, b1, stage == 1 && last ? b2_column : settings.b2, n_k, false);
    std::fflush(stdout);
    if (!last || selftest) return 0;
    return append_result(p, nullptr, b1, b2_column, n, stage) ? 0 : -1;
}
