// Exercises the elevated relaunch. Wine runs every process elevated and carries out "runas" as
// a plain start, so this program relaunches itself:
//   first start:  calls relaunch_elevated and prints "exit <code>" or "error <message chain>"
//   relaunched:   writes its command line and arguments as JSON to the file named by
//                 BRINDLECOVE_ELEVATION_REPORT and exits with BRINDLECOVE_ELEVATION_EXIT_CODE
//   --format-error CODE: prints the message chain of a refused elevation with that system code
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "elevation_args.hpp"
#include "platform.hpp"
#include "windows/text_win.hpp"

namespace {

using namespace brindlecove;

constexpr wchar_t kRelaunchedVariable[] = L"BRINDLECOVE_ELEVATION_RELAUNCHED";

std::wstring variable(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

int relaunched() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    nlohmann::json arguments = nlohmann::json::array();
    for (int i = 1; argv != nullptr && i < count; ++i) arguments.push_back(to_utf8(argv[i]));
    if (argv != nullptr) LocalFree(argv);
    const nlohmann::json report{{"command_line", to_utf8(GetCommandLineW())}, {"arguments", arguments}};
    std::ofstream(std::filesystem::path(variable(L"BRINDLECOVE_ELEVATION_REPORT")), std::ios::binary) << report.dump();
    const std::wstring code = variable(L"BRINDLECOVE_ELEVATION_EXIT_CODE");
    return code.empty() ? 0 : std::stoi(code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--format-error") {
        std::printf("%s\n", elevation_refused(static_cast<std::uint32_t>(std::stoul(argv[2]))).message_chain().c_str());
        return 0;
    }
    if (variable(kRelaunchedVariable) == L"1") return relaunched();

    SetEnvironmentVariableW(kRelaunchedVariable, L"1");
    const auto elevation = make_elevation();
    std::printf("elevated %d\n", elevation->is_elevated() ? 1 : 0);
    const auto result = elevation->relaunch_elevated();
    if (result) {
        std::printf("exit %d\n", *result);
    } else {
        std::printf("error %s\n", result.error().message_chain().c_str());
    }
    return 0;
}
