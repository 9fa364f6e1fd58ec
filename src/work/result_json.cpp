// The JSON form of a result line, one object per line, as work servers and their
// client scripts read results. The object is built and escaped by the JSON
// library; keys keep the order in which they are set.
#include <nlohmann/json.hpp>

#include <string_view>

#include "base/base.h"
#include "work/work.h"

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view k_program_name = "Veltrim";
constexpr std::string_view k_banner_view = k_banner;
static_assert(k_banner_view.starts_with("Veltrim v"), "the banner is the name, a blank and v<version>");
// "0.22" of the banner "Veltrim v0.22".
constexpr std::string_view k_version = k_banner_view.substr(k_program_name.size() + 2);

// The system and processor the program was built for.
#if defined(__linux__)
constexpr const char* k_os = "Linux";
#elif defined(__APPLE__)
constexpr const char* k_os = "macOS";
#elif defined(_WIN32)
constexpr const char* k_os = "Windows";
#else
constexpr const char* k_os = "unknown";
#endif
#if defined(__x86_64__)
constexpr const char* k_architecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* k_architecture = "aarch64";
#elif defined(__powerpc64__)
constexpr const char* k_architecture = "ppc64";
#else
constexpr const char* k_architecture = "unknown";
#endif

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string utc_text(time_t when) {
    tm parts{};
    char text[32] = "";
    if (gmtime_r(&when, &parts)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

std::string format_result_json(const result_record& r) {
    json j;
    j["status"] = r.factor ? "F" : "NF";
    j["exponent"] = r.exponent;
    j["worktype"] = "P-1";
    j["fft-length"] = r.fft_length;
    j["b1"] = r.b1;
    if (r.stage2_ran) {
        j["b2"] = r.b2;
        j["brent-suyama"] = r.e;
    }
    if (r.factor) j["factors"] = json::array({r.factor});
    if (!r.known_found.empty()) j["known-factors"] = r.known_found;
    j["program"] = {{"name", k_program_name}, {"version", k_version}};
    j["os"] = {{"os", k_os}, {"architecture", k_architecture}};
    j["timestamp"] = utc_text(r.when);
    if (r.aid) j["aid"] = r.aid;
    // An identifier that is not valid UTF-8 keeps its place, its bad bytes
    // replaced, instead of failing the line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}
