// Reading work-file lines into assignments, choosing the first valid one, and
// the check of an exponent and FFT length before a run.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "work/work.h"

namespace {

constexpr int k_line_size = k_text_len;  // 131 characters and the terminator

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* skip_blanks(const char* s, const char* end) {
    while (s < end && is_blank(*s)) ++s;
    return s;
}

// A comment opens with "#", "//" or two backslashes.
bool is_comment_mark(const char* s, const char* end) {
    if (s >= end) return false;
    if (*s == '#') return true;
    if (s + 1 < end && ((s[0] == '/' && s[1] == '/') || (s[0] == '\\' && s[1] == '\\'))) return true;
    return false;
}

enum field_class { field_numeric, field_aid, field_length_k, field_length_m };

// An assignment identifier of 32 hexadecimal digits, as work servers hand them
// out: one that happens to have no letter is an identifier as well, not a number.
bool is_server_id(const char* s, const char* end) {
    while (end > s && is_blank(end[-1])) --end;
    if (end - s != 32) return false;
    for (; s < end; ++s)
        if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

field_class classify(const char* s, const char* end) {
    if (is_server_id(s, end)) return field_aid;
    for (; s < end; ++s) {
        char c = *s;
        if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) return field_aid;
        if (c == 'K' || c == 'k') return field_length_k;
        if (c == 'M' || c == 'm') return field_length_m;
    }
    return field_numeric;
}

// An FFT length such as 4096K or 4M: digits directly followed by the unit.
work_line_status read_length(const char* s, const char* end, int64_t unit, int* length) {
    const char* q = s;
    int64_t value = 0;
    bool overflow = false;
    while (q < end && *q >= '0' && *q <= '9') {
        value = value * 10 + (*q - '0');
        if (value > INT_MAX) overflow = true, value = INT_MAX;  // keep scanning the digits
        ++q;
    }
    if (q == s || q == end) return line_bad_format;
    char c = *q;
    bool unit_follows = unit == 1024 ? (c == 'K' || c == 'k') : (c == 'M' || c == 'm');
    if (!unit_follows) return line_bad_format;
    if (overflow || value * unit > INT_MAX) return line_bad_data;
    *length = static_cast<int>(value * unit);
    return line_ok;
}

// A signed 32-bit decimal number at the start of the field; the rest is ignored.
work_line_status read_number(const char* s, const char* end, int* value) {
    char text[k_line_size];
    size_t len = static_cast<size_t>(end - s);
    std::memcpy(text, s, len);
    text[len] = '\0';
    char* stop = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &stop, 10);
    if (stop == text) return line_bad_format;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        std::printf("Exponent too large \n");
        return line_bad_data;
    }
    *value = static_cast<int>(v);
    return line_ok;
}

// Checks and stores the numeric field at the given position (1-based).
work_line_status store_numeric(assignment* a, int position, int v) {
    switch (position) {
        case 1:
            if (v != 1) return std::printf("First value should be 1\n"), line_bad_data;
            return line_ok;
        case 2:
            if (v != 2) return std::printf("Second value should be 2\n"), line_bad_data;
            return line_ok;
        case 3:
            if (v == 0) return std::printf("Invalid Exponent\n"), line_bad_data;
            a->exponent = v;
            return line_ok;
        case 4:
            if (v != -1) return std::printf("Should be -1\n"), line_bad_data;
            return line_ok;
        case 5:
            if (v <= 0) return line_bad_data;
            (a->kind == 1 ? a->factored_bits : a->b1) = v;
            return line_ok;
        case 6:
            if (v <= 0) return line_bad_data;
            (a->kind == 1 ? a->tests_saved : a->b2) = v;
            return line_ok;
        case 7:
            if (a->kind != 2 || v < 1) return line_bad_data;
            a->factored_bits = v;
            return line_ok;
        default:
            return line_bad_data;
    }
}

// A bound of the prefix: a positive decimal number of 32 bits at *s, which moves
// past it.
work_line_status read_bound(const char** s, const char* end, int* bound) {
    const char* q = *s;
    int64_t value = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        if (value <= INT_MAX) value = value * 10 + (*q - '0');
        ++q;
    }
    if (q == *s) return line_bad_format;
    if (value < 1 || value > INT_MAX) return line_bad_data;
    *bound = static_cast<int>(value);
    *s = q;
    return line_ok;
}

// Bounds in front of the keyword, as work-server clients write them:
// "B1=<n>;Pfactor=..." or "B1=<n>,B2=<m>;Pfactor=...". s is at "B1="; *keyword
// gets the text after the ";".
work_line_status read_bounds_prefix(const char* s, const char* end, assignment* a, const char** keyword) {
    const char* q = s + 3;
    work_line_status st = read_bound(&q, end, &a->b1);
    if (st != line_ok) return st;
    if (end - q >= 4 && *q == ',' && strncasecmp(q + 1, "B2=", 3) == 0) {
        q += 4;
        if ((st = read_bound(&q, end, &a->b2)) != line_ok) return st;
    }
    q = skip_blanks(q, end);
    if (q == end || *q != ';') return line_bad_format;
    *keyword = skip_blanks(q + 1, end);
    return line_ok;
}

// The known-factors field: a quoted list of factors of M(p) found before,
// "f1,f2,...", each a decimal number above 1; only blanks may follow the closing
// quote. Copies the list without blanks into known (empty for "").
work_line_status read_known_factors(const char* s, const char* end, char* known) {
    const char* close = static_cast<const char*>(std::memchr(s + 1, '"', static_cast<size_t>(end - s - 1)));
    if (!close || skip_blanks(close + 1, end) != end) return line_bad_format;
    size_t out = 0;
    const char* q = skip_blanks(s + 1, close);
    while (q < close) {
        const char* digits = q;
        while (q < close && *q >= '0' && *q <= '9') ++q;
        if (q == digits) return line_bad_format;
        const char* significant = digits;
        while (significant < q - 1 && *significant == '0') ++significant;
        if (q - significant == 1 && *significant <= '1') return line_bad_data;  // 0 and 1 are no factors
        if (out > 0) known[out++] = ',';
        std::memcpy(known + out, significant, static_cast<size_t>(q - significant));
        out += static_cast<size_t>(q - significant);
        q = skip_blanks(q, close);
        if (q == close) break;
        if (*q != ',') return line_bad_format;
        q = skip_blanks(q + 1, close);
        if (q == close) return line_bad_format;  // a comma with no factor after it
    }
    known[out] = '\0';
    return line_ok;
}

// The end of the field at s: the next comma outside quotes, or end.
const char* field_end(const char* s, const char* end) {
    bool quoted = false;
    for (; s < end; ++s) {
        if (*s == '"') quoted = !quoted;
        else if (*s == ',' && !quoted) break;
    }
    return s;
}

// The UTF-8 byte-order mark some editors put before the first line.
constexpr char k_byte_order_mark[] = "\xEF\xBB\xBF";

// Classifies the text of one line (without its line end) and fills the assignment.
work_line_status parse_line(const char* line, const char* end, assignment* a) {
    const char* s = skip_blanks(line, end);
    if (s == end) return line_blank;
    if (is_comment_mark(s, end)) return line_comment;

    const char* keyword = s;
    const bool bounds_given = end - s >= 3 && strncasecmp(s, "B1=", 3) == 0;
    if (bounds_given) {
        const work_line_status st = read_bounds_prefix(s, end, a, &keyword);
        if (st != line_ok) return st;
    }
    if (end - keyword >= 8 && strncasecmp(keyword, "Pfactor=", 8) == 0)
        a->kind = 1;
    else if (end - keyword >= 8 && strncasecmp(keyword, "Pminus1=", 8) == 0)
        a->kind = 2;
    else
        return line_no_keyword;
    // A Pminus1= line carries its bounds itself.
    if (bounds_given && a->kind == 2) return line_bad_format;

    // Split the fields: commas up to an optional trailing comment; commas inside
    // the quoted known-factors field part its factors, not fields, and the field
    // may follow as many fields as a line without it has.
    const char* fields = skip_blanks(keyword + 8, end);
    const char* text_end = end;
    int commas = 0;
    bool quoted = false;
    for (const char* q = fields; q < end; ++q) {
        if (*q == '"') {
            const char* close = static_cast<const char*>(std::memchr(q + 1, '"', static_cast<size_t>(end - q - 1)));
            if (!close) return line_bad_format;
            quoted = true;
            q = close;
            continue;
        }
        if (is_comment_mark(q, end)) {
            text_end = q;
            break;
        }
        if (*q == ',') ++commas;
    }
    if (commas > (quoted ? 8 : 7)) return line_bad_format;

    int numeric_position = 0;
    const char* f = fields;
    for (int i = 0; i <= commas; ++i) {
        f = skip_blanks(f, text_end);
        const char* f_end = field_end(f, text_end);
        work_line_status st = line_ok;
        if (f < f_end && *f == '"') {
            // The known factors come after the last number.
            if (i != commas) return line_bad_format;
            st = read_known_factors(f, f_end, a->known_factors);
            if (st != line_ok) return st;
            continue;
        }
        switch (classify(f, f_end)) {
            case field_aid: {
                size_t n = static_cast<size_t>(f_end - f);
                std::memcpy(a->aid, f, n);
                a->aid[n] = '\0';
                break;
            }
            case field_length_k:
                st = read_length(f, f_end, 1024, &a->fft_length);
                break;
            case field_length_m:
                st = read_length(f, f_end, 1048576, &a->fft_length);
                break;
            case field_numeric: {
                int v = 0;
                st = read_number(f, f_end, &v);
                if (st == line_ok) st = store_numeric(a, ++numeric_position, v);
                break;
            }
        }
        if (st != line_ok) return st;
        f = f_end + 1;  // past the comma
    }

    if (a->exponent < 100 || (a->fft_length >= 1 && a->fft_length <= 4095)) return line_bad_data;
    return line_ok;
}

}  // namespace

bool next_work_line(FILE* stream, work_line* line) {
    const long at = std::ftell(stream);
    line->text.clear();
    line->ended = false;
    line->byte_order_mark = false;
    int c;
    while ((c = std::getc(stream)) != EOF) {
        if (c == '\n') {
            line->ended = true;
            break;
        }
        if (c == '\r') {
            // CRLF, or a lone CR as older systems end lines.
            line->ended = true;
            const int next = std::getc(stream);
            if (next != '\n' && next != EOF) std::ungetc(next, stream);
            break;
        }
        line->text.push_back(static_cast<char>(c));
    }
    if (!line->ended && line->text.empty()) return false;
    if (at == 0 && line->text.compare(0, 3, k_byte_order_mark) == 0) {
        line->text.erase(0, 3);
        line->byte_order_mark = true;
    }
    line->a = assignment{};
    // A line holds at most 131 characters with its line end (of one or two
    // characters alike); the last line of a file may use all 131 without one.
    const size_t most = line->ended ? k_line_size - 2 : k_line_size - 1;
    if (line->text.size() > most) {
        line->status = line_too_long;
    } else {
        const char* text = line->text.c_str();
        line->status = parse_line(text, text + line->text.size(), &line->a);
    }
    return true;
}

work_line_status read_work_line(FILE* stream, assignment* a, char* line_copy) {
    work_line line;
    if (!next_work_line(stream, &line)) {
        *a = assignment{};
        return line_end_of_file;
    }
    if (line_copy) {
        const size_t len = std::min(line.text.size(), static_cast<size_t>(k_line_size - 1));
        std::memcpy(line_copy, line.text.data(), len);
        line_copy[len] = '\0';
    }
    *a = line.a;
    return line.status;
}

bool vet_exponent(int exponent, int fft_length) {
    bool ok = true;
    if (exponent < 8000) {
        std::fprintf(stderr, "Warning: exponents < 8000 are not supported!\n");
        ok = false;
    }
    if (!is_small_prime(static_cast<uint32_t>(exponent))) {
        std::fprintf(stderr, "Warning: exponent is not prime!\n");
        ok = false;
    }
    if (fft_length % 1024 != 0) {
        std::fprintf(stderr,
                     "Warning: FFT length %d is invalid, it must be a multiple of 1024. See Veltrim.ini for more "
                     "details about good lengths.\n",
                     fft_length);
        return false;
    }
    return ok;
}

fetched_assignment fetch_assignment(const char* file, const passed_lines* passed) {
    fetched_assignment found{fetch_status::none_left, {}, ""};
    FILE* f = std::fopen(file, "r");
    if (!f) {
        std::fprintf(stderr, "Can't open workfile %s\n\n", file);
        found.status = fetch_status::no_file;
        return found;
    }
    assignment a;
    char line[k_line_size];
    int passed_over = 0;
    for (unsigned number = 1;; ++number) {
        work_line_status st = read_work_line(f, &a, line);
        if (st == line_end_of_file) break;
        if (st == line_blank || st == line_comment) continue;
        if (st == line_ok && passed && std::find(passed->begin(), passed->end(), line) != passed->end()) {
            ++passed_over;
            continue;
        }
        if (st == line_ok) {
            if (vet_exponent(a.exponent, a.fft_length)) {
                std::fclose(f);
                return {fetch_status::found, a, line};
            }
            st = line_bad_data;
        }
        const char* reason = "invalid data.\n";
        switch (st) {
            case line_too_long: reason = "line is too long.\n"; break;
            case line_no_keyword: reason = "line must begin with Pfactor= or Pminus1=.\n"; break;
            case line_bad_format: reason = "invalid format.\n"; break;
            default: break;
        }
        std::fprintf(stderr, "Warning: ignoring line %u: \"%s\" in \"%s\". Reason: %s", number, line, file, reason);
    }
    std::fclose(f);
    if (passed_over == 0)
        std::fprintf(stderr, "No valid assignment found.\n\n");
    else
        std::fprintf(stderr, "No assignment left that can run: %d passed over stay%s in \"%s\".\n\n", passed_over,
                     passed_over == 1 ? "s" : "", file);
    return found;
}
