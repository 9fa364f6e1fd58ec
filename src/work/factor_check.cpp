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

namespace {

// The identifier goes into result lines unless it is empty or starts with N/A.
bool aid_shown(const char* aid) { return aid[0] != '\0' && strncasecmp(aid, "N/A", 3) != 0; }

// " (P-1, B1=..., B2=..., e=..., n=...K[, aid=...] banner)\n", with b2 the B2 column.
int print_tail(FILE* f, const p1_bounds& bounds, int b2, int n_k, const char* aid) {
    if (aid)
        return std::fprintf(f, " (P-1, B1=%d, B2=%d, e=%d, n=%dK, aid=%s %s)\n", bounds.b1, b2, bounds.e, n_k, aid,
                            k_banner);
    return std::fprintf(f, " (P-1, B1=%d, B2=%d, e=%d, n=%dK %s)\n", bounds.b1, b2, bounds.e, n_k, k_banner);
}

// The GCD without the known factors: each known factor that divides it is
// divided out as often as it goes (so a GCD that is a product of known factors
// leaves 1), and named in known_found.
mpz_class without_known(const mpz_class& g, const char* known, std::vector<std::string>* known_found) {
    mpz_class rest = g;
    for (const char* s = known; *s != '\0';) {
        const size_t len = std::strcspn(s, ",");
        mpz_class f;
        if (f.set_str(std::string(s, len), 10) == 0 && f > 1 && mpz_divisible_p(rest.get_mpz_t(), f.get_mpz_t())) {
            while (mpz_divisible_p(rest.get_mpz_t(), f.get_mpz_t())) rest /= f;
            known_found->push_back(f.get_str(10));
        }
        s += len;
        if (*s == ',') ++s;
    }
    return rest;
}

// The JSON line of the result (the B2 column is the B2 only after stage 2).
std::string json_result_line(const result_of_gcd& r, const mpz_class* factor,
                             const std::vector<std::string>& known_found) {
    const std::string factor_text = factor ? factor->get_str(10) : "";
    result_record j{};
    j.exponent = r.p;
    j.factor = factor ? factor_text.c_str() : nullptr;
    j.b1 = r.bounds.b1;
    j.stage2_ran = r.stage == gcd_stage::stage2;
    j.b2 = r.bounds.b2;
    j.e = r.bounds.e;
    j.fft_length = r.n;
    j.aid = aid_shown(r.aid) ? r.aid : nullptr;
    j.when = std::time(nullptr);
    j.known_found = known_found;
    return format_result_json(j);
}

// Appends the result line, and its JSON line when those are on, under the lock of
// the results file (and of the JSON file, which its readers take). The JSON line
// goes first and is taken back when the text line fails, so that a result is
// recorded in both files or, as far as it lies with this process, in neither.
// False (with a message) when a line may not have reached its file; the caller
// must then keep the assignment.
bool append_result(const result_of_gcd& r, const mpz_class* factor, int b2_column,
                   const std::vector<std::string>& known_found) {
    const char* path = config().results_file;
    const char* json_path = config().json_results_file;
    const int n_k = r.n / 1024;
    FILE* f = open_with_lock(path, "a");
    bool ok = f != nullptr;
    bool json_ok = true;
    std::optional<file_lock> json_lock;
    std::optional<line_appender> json_file;
    if (f && json_path[0] != '\0') {
        json_lock.emplace(json_path);
        if (json_lock->stopped()) {
            close_with_lock(f);
            std::fprintf(stderr, "Cannot write the result to %s; the assignment stays in the work file.\n", path);
            return false;
        }
        json_file.emplace(json_path);
        json_ok = json_file->append(json_result_line(r, factor, known_found));
    }
    if (f && json_ok) {
        if (factor) {
            ok = std::fprintf(f, "M%d has a factor: ", r.p) >= 0 && mpz_out_str(f, 10, factor->get_mpz_t()) != 0;
        } else {
            ok = std::fprintf(f, "M%d found no factor", r.p) >= 0;
        }
        ok = ok && print_tail(f, r.bounds, b2_column, n_k, aid_shown(r.aid) ? r.aid : nullptr) >= 0;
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

// "M<p>: the GCD found the known factor(s) f1, f2 <what else>."
void print_known(int p, const std::vector<std::string>& known_found, const char* what_else) {
    std::printf("M%d: the GCD found the known factor%s ", p, known_found.size() == 1 ? "" : "s");
    for (size_t i = 0; i < known_found.size(); ++i) std::printf("%s%s", i ? ", " : "", known_found[i].c_str());
    std::printf(" %s.\n", what_else);
}

}  // namespace

gcd_outcome factor_check(const uint32_t* residue, const result_of_gcd& r) {
    const int p = r.p;
    const bool stage1 = r.stage == gcd_stage::stage1;
    mpz_class x, m, g;
    mpz_import(x.get_mpz_t(), static_cast<size_t>(residue_words(p)), -1, 4, 0, 0, residue);
    if (stage1) x -= 1;
    mpz_setbit(m.get_mpz_t(), static_cast<mp_bitcnt_t>(p));
    m -= 1;

    // A stage-1 value of 0 (residue 1) takes no GCD: it says nothing about a
    // factor. A stage-2 product of 0 means M(p) divides it, and gcd(M(p), 0) =
    // M(p) is reported, so that outcome is never lost as "no factor".
    bool found = false;
    if (!stage1 || x != 0) {
        mpz_gcd(g.get_mpz_t(), m.get_mpz_t(), x.get_mpz_t());
        found = g != 1;
    }
    std::vector<std::string> known_found;
    if (found) {
        g = without_known(g, r.known_factors, &known_found);
        found = g != 1;
    }
    const int n_k = r.n / 1024;
    const bool selftest = config().selftest_level != 0;
    // Without a stage 2 the bound covered is B1.
    const int b2_column = stage1 ? r.bounds.b1 : r.bounds.b2;

    if (found) {
        std::printf("M%d has a factor: ", p);
        mpz_out_str(stdout, 10, g.get_mpz_t());
        print_tail(stdout, r.bounds, b2_column, n_k, nullptr);
        if (!known_found.empty()) print_known(p, known_found, "besides the new factor");
        std::fflush(stdout);
        gcd_outcome outcome{gcd_found::factor, g.get_str(10), known_found};
        if (!selftest && !append_result(r, &g, b2_column, known_found)) outcome.found = gcd_found::not_written;
        return outcome;
    }

    if (!known_found.empty()) print_known(p, known_found, "and no new factor");
    std::printf("M%d Stage %d found no factor", p, stage1 ? 1 : 2);
    const bool last = r.role == gcd_role::last;
    print_tail(stdout, r.bounds, stage1 && last ? b2_column : r.bounds.b2, n_k, nullptr);
    std::fflush(stdout);
    if (!last || selftest) return {gcd_found::none, "", known_found};
    const bool written = append_result(r, nullptr, b2_column, known_found);
    return {written ? gcd_found::none : gcd_found::not_written, "", known_found};
}
