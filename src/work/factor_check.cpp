// The GCD at the end of each stage and the result lines it prints and appends
// to the results file and, as JSON, to the JSON results file.
#include <gmpxx.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "work/work.h"

namespace {

// The identifier goes into result lines unless it is empty or starts with N/A.
bool aid_shown(const char* aid) { return aid[0] != '\0' && strncasecmp(aid, "N/A", 3) != 0; }

// " (P-1, B1=..., B2=..., e=..., n=...K[, aid=...] banner)\n", with b2 the B2 column.
std::string tail_text(const p1_bounds& bounds, int b2, int n_k, const char* aid) {
    char tail[2 * k_text_len + 128];
    if (aid)
        std::snprintf(tail, sizeof tail, " (P-1, B1=%d, B2=%d, e=%d, n=%dK, aid=%s %s)\n", bounds.b1, b2, bounds.e,
                      n_k, aid, k_banner);
    else
        std::snprintf(tail, sizeof tail, " (P-1, B1=%d, B2=%d, e=%d, n=%dK %s)\n", bounds.b1, b2, bounds.e, n_k,
                      k_banner);
    return tail;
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

// The result line and its JSON line (when those are on), written through an
// intent so that a stop at any moment leaves each in its file exactly once (see
// result_intent.cpp). False (with a message) when a line may not have reached
// its file; the caller must then keep the assignment.
bool append_result(const result_of_gcd& r, const mpz_class* factor, int b2_column,
                   const std::vector<std::string>& known_found) {
    result_intent intent;
    intent.p = r.p;
    intent.stage = r.stage;
    intent.work_line = r.work_line ? r.work_line : "";
    const std::string head = factor ? "M" + std::to_string(r.p) + " has a factor: " + factor->get_str(10)
                                    : "M" + std::to_string(r.p) + " found no factor";
    intent.text_line = head + tail_text(r.bounds, b2_column, r.n / 1024, aid_shown(r.aid) ? r.aid : nullptr);
    if (config().json_results_file[0] != '\0') intent.json_line = json_result_line(r, factor, known_found);
    return write_result(intent);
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
        std::fputs(tail_text(r.bounds, b2_column, n_k, nullptr).c_str(), stdout);
        if (!known_found.empty()) print_known(p, known_found, "besides the new factor");
        std::fflush(stdout);
        gcd_outcome outcome{gcd_found::factor, g.get_str(10), known_found};
        if (!selftest && !append_result(r, &g, b2_column, known_found)) outcome.found = gcd_found::not_written;
        return outcome;
    }

    if (!known_found.empty()) print_known(p, known_found, "and no new factor");
    std::printf("M%d Stage %d found no factor", p, stage1 ? 1 : 2);
    const bool last = r.role == gcd_role::last;
    std::fputs(tail_text(r.bounds, stage1 && last ? b2_column : r.bounds.b2, n_k, nullptr).c_str(), stdout);
    std::fflush(stdout);
    if (!last || selftest) return {gcd_found::none, "", known_found};
    const bool written = append_result(r, nullptr, b2_column, known_found);
    return {written ? gcd_found::none : gcd_found::not_written, "", known_found};
}
