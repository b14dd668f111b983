#include "failure_record.hpp"

#include <cstdio>

#include "build_info.hpp"

namespace brindlecove {

std::string failure_record(std::chrono::system_clock::time_point when, std::string_view action,
                           const std::optional<std::string>& agent, const Error& error, std::int32_t exit_code) {
    using namespace std::chrono;
    const sys_days day = floor<days>(when);
    const year_month_day date(day);
    const hh_mm_ss<seconds> time(floor<seconds>(when - day));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string header = stamp;
    header += ' ';
    header += action;
    if (agent) header += ' ' + *agent;
    header += ", setup ";
    header += kProductVersion;
    std::string failure = "Setup failed: " + error.message_chain();
    for (char& c : failure) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return header + "\r\n" + failure + "\r\n" + "Exit code " + std::to_string(exit_code) + ".\r\n";
}

}  // namespace brindlecove
