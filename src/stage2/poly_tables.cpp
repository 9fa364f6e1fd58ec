// The tables of the polynomial stage 2, built on the executor once per run and
// each checked before it is used: the V_u (as W_u = -V_u) by the Lucas sequence,
// F by a product tree of palindromic factors, and A = g_j R^(-j^2).
#include <algorithm>
#include <cstdio>
#include <random>

#include "stage2/poly_internal.h"

namespace {

// The words of x mod N.
std::vector<uint32_t> words_of(const mpz_class& x, int p) {
    std::vector<uint32_t> w(static_cast<size_t>(residue_words(p)) + 1, 0u);
    mpz_export(w.data(), nullptr, -1, sizeof(uint32_t), 0, 0, x.get_mpz_t());
    w.resize(static_cast<size_t>(residue_words(p)));
    return w;
}

}  // namespace

mpz_class poly_context::value(residue_slot s) {
    const std::vector<uint32_t> w = read_packed(exe, s, layout, digits);
    mpz_class x;
    mpz_import(x.get_mpz_t(), w.size(), -1, sizeof(uint32_t), 0, 0, w.data());
    return x % N;
}

mpz_class poly_context::prepared_value(residue_slot s, residue_slot scratch) {
    exe.set_value(scratch, 1);
    exe.transform(scratch);
    exe.mul_pre(scratch, scratch, s);
    transforms += 3;
    return value(scratch);
}

void poly_context::load(residue_slot s, const mpz_class& x) {
    const std::vector<uint32_t> w = words_of(x % N, p);
    load_packed(exe, s, w.data(), layout);
}

void poly_context::load_prepared(residue_slot s, const mpz_class& x) {
    load(s, x);
    exe.prepare(s);
}

void poly_context::power(residue_slot dst, const mpz_class& e) {
    if (e >= 0) transforms += pow_pre(exe, dst, h_prepared, e, 0);
    else transforms += pow_pre(exe, dst, h_inverse, -e, 0);
}

void poly_context::product(residue_slot dst, residue_slot a, residue_slot b) {
    exe.mul_prepared(dst, a, b);
    exe.prepare(dst);
    transforms += 3;
}

bool poly_context::table_fault(poly_fault f) { return fault_planted(f); }

// ---- W_u = -V_u ------------------------------------------------------------------
// W_1 = -(H + 1/H), V_2 = (H + 1/H)^2 - 2, and W_(u+2) = W_u V_2 - W_(u-2) over the
// odd u (W_-1 = W_1): the Lucas recurrence of V negated, which keeps V_2 as it is.
// Table slot k gets W of the k-th u of U. The last value of the sequence, which
// every step before it leads to, is compared with -(H^u + H^-u) by powering.
bool build_w_table(poly_context& c, const poly_tables& t) {
    const mpz_class v1 = (c.H + c.H_inv) % c.N;
    c.load_prepared(t.v2, (v1 * v1 + c.N - 2) % c.N);
    residue_slot prev = t.scratch[0], cur = t.scratch[1], next = t.scratch[2];
    c.load_prepared(cur, (c.N - v1) % c.N);
    c.exe.copy(prev, cur);
    const std::vector<int> U = poly_residues(c.g.D);
    int u = 1;
    for (size_t k = 0;;) {
        if (k < U.size() && U[k] == u) c.exe.copy(t.coefficients[static_cast<int>(k++)], cur);
        if (u + 2 >= c.g.D / 2) break;
        c.exe.mul_sub(next, cur, t.v2, prev);
        c.exe.prepare(next);
        c.transforms += 3;
        std::swap(prev, cur);
        std::swap(cur, next);
        u += 2;
        if (stop_request.any()) return true;
    }
    if (c.table_fault(poly_fault::w_table)) c.exe.copy(cur, t.v2);
    // cur holds W_u for the last odd u below D/2 (in any of scratch 0 to 2).
    c.power(t.scratch[3], u);
    c.power(t.scratch[4], -mpz_class(u));
    const mpz_class direct = (c.N + c.N - c.value(t.scratch[3]) - c.value(t.scratch[4])) % c.N;
    return c.prepared_value(cur, t.scratch[3]) == direct;
}

// ---- F ------------------------------------------------------------------------------
// The product of two palindromic halves in slots [lo, mid) and [mid, hi) (each with
// its leading coefficient 1 in the one slot), into [lo, hi): the centre and upper
// coefficients of the full product, whose top is 1 again.
void multiply_halves(poly_context& c, const poly_tables& t, int lo, int mid, int hi) {
    const int a = mid - lo, b = hi - mid;
    std::vector<residue_slot> x, y, out;
    for (int j = a; j >= 1; --j) x.push_back(j == a ? t.one : t.coefficients[lo + j]);
    for (int j = 0; j <= a; ++j) x.push_back(j == a ? t.one : t.coefficients[lo + j]);
    for (int j = b; j >= 1; --j) y.push_back(j == b ? t.one : t.coefficients[mid + j]);
    for (int j = 0; j <= b; ++j) y.push_back(j == b ? t.one : t.coefficients[mid + j]);
    for (int j = 0; j < a + b; ++j) out.push_back(t.coefficients[lo + j]);
    c.exe.poly_mul(out, x, y, a + b);
    for (residue_slot s : out) c.exe.prepare(s);
    c.transforms += 2 * (a + b);
}

void product_tree(poly_context& c, const poly_tables& t, int lo, int hi) {
    if (hi - lo < 2 || stop_request.any()) return;
    const int mid = lo + (hi - lo) / 2;
    product_tree(c, t, lo, mid);
    product_tree(c, t, mid, hi);
    multiply_halves(c, t, lo, mid, hi);
}

// F at a random small z two ways: z^h F(z) = prod_u (z^2 + 1 + z W_u) from the
// W_u on the device before the tree, and sum_t f_t z^t from the coefficients after
// it by Horner's rule in GMP (f_t = g_|t-h|). The product is formed here.
mpz_class factor_product_at(poly_context& c, const poly_tables& t, unsigned long z) {
    c.load_prepared(t.scratch[0], z);
    c.load_prepared(t.scratch[1], c.N - (z * z + 1) % c.N);  // c_u = W_u z - (-(z^2 + 1))
    c.exe.set_value(t.scratch[2], 1);
    for (int k = 0; k < c.g.h; ++k) {
        c.exe.mul_sub(t.scratch[3], t.coefficients[k], t.scratch[0], t.scratch[1]);
        c.exe.prepare(t.scratch[3]);
        c.exe.transform(t.scratch[2]);
        c.exe.mul_pre(t.scratch[2], t.scratch[2], t.scratch[3]);
        c.transforms += 5;
    }
    return c.value(t.scratch[2]);
}

// F(z) from the coefficients after the tree (f_t = g_|t-h|, f_0 = f_2h = 1) as one
// sum of products on the device: F(z) = z^2h + 1 + g_0 z^h + sum_(0<j<h) g_j e_j with
// e_j = z^(h+j) + z^(h-j), whose values GMP forms exactly (they are small: z^2h has
// 2h log2(z) bits, reduced mod N only where they reach it). One prepare and one pass
// a coefficient, where Horner's rule takes two products per coefficient.
bool tree_matches(poly_context& c, const poly_tables& t, unsigned long z, const mpz_class& expect) {
    const int h = c.g.h;
    std::vector<mpz_class> powers(static_cast<size_t>(2 * h + 1));
    powers[0] = 1;
    for (size_t k = 1; k < powers.size(); ++k) {
        powers[k] = powers[k - 1] * z;
        if (powers[k] >= c.N) powers[k] %= c.N;
    }
    residue_slot sum = t.scratch[0], e = t.scratch[1];
    for (int j = 0; j < h; ++j) {
        c.load_prepared(e, j == 0 ? powers[static_cast<size_t>(h)]
                                  : powers[static_cast<size_t>(h + j)] + powers[static_cast<size_t>(h - j)]);
        c.exe.mul_accumulate(sum, t.coefficients[j], e, 1, j == 0);
        c.transforms += 1;
    }
    c.exe.finish_product(sum);
    c.transforms += 1;
    const mpz_class f = (c.value(sum) + powers[static_cast<size_t>(2 * h)] + 1) % c.N;
    return f == expect;
}

bool build_f(poly_context& c, const poly_tables& t) {
    std::uniform_int_distribution<unsigned long> pick(3, 1ul << 20);
    const unsigned long z = pick(c.random);
    const mpz_class expect = factor_product_at(c, t, z);
    product_tree(c, t, 0, c.g.h);
    if (stop_request.any()) return true;
    if (c.table_fault(poly_fault::tree)) c.exe.copy(t.coefficients[0], t.one);
    return tree_matches(c, t, z, expect);
}

// ---- A ----------------------------------------------------------------------------------
// a_j = g_j s_j with s_j = S^(j^2), S = H^(-D/2): s_(j+1) = s_j r_j, r_(j+1) = r_j S^2.
// a_h = s_h. Checked: s_h by powering (the chain's last value) and one a_j at
// random against g_j S^(j^2).
bool build_a(poly_context& c, const poly_tables& t) {
    const int h = c.g.h;
    const int D2 = c.g.D / 2;
    std::uniform_int_distribution<int> pick(0, h - 1);  // g_h = 1 has no slot of its own
    const int j_check = pick(c.random);
    c.exe.copy(t.scratch[3], t.coefficients[j_check]);  // g_j for the check
    c.power(t.scratch[0], -mpz_class(D2));  // S
    c.exe.prepare(t.scratch[0]);
    c.power(t.scratch[1], -mpz_class(2 * D2));  // S^2
    c.exe.prepare(t.scratch[1]);
    residue_slot s = t.scratch[4], r = t.scratch[0], s_next = t.scratch[5], r_next = t.scratch[2];
    c.exe.set_value(s, 1);
    c.exe.prepare(s);
    for (int j = 0; j <= h; ++j) {
        if (j > 0) {
            c.product(s_next, s, r);  // s_j
            c.product(r_next, r, t.scratch[1]);  // r_j
            std::swap(s, s_next);
            std::swap(r, r_next);
            if (j < h) c.product(t.coefficients[j], t.coefficients[j], s);
            else c.exe.copy(t.coefficients[h], s);
        }
        if (stop_request.any()) return true;
    }
    if (c.table_fault(poly_fault::a_table)) c.exe.copy(t.coefficients[h], t.one);
    // s_h = S^(h^2) directly, against the table.
    c.power(s_next, -mpz_class(D2) * h * h);
    if (c.value(s_next) != c.prepared_value(t.coefficients[h], r_next)) return false;
    // a_j = g_j S^(j^2) directly.
    c.power(s_next, -mpz_class(D2) * j_check * j_check);
    c.exe.prepare(s_next);
    c.exe.mul_prepared(s_next, s_next, t.scratch[3]);
    return c.value(s_next) == c.prepared_value(t.coefficients[j_check], r_next);
}
