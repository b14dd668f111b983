// A stand-in for Windows PowerShell 5.1, placed where the setup executable looks for
// powershell.exe in the tests' Wine prefix. It checks what the script host hands over, writes
// a report of it, then plays back a script of output lines and an exit code.
//
// Environment:
//   BRINDLECOVE_STANDIN_REPORT    file to write the report to (JSON, see below); optional
//   BRINDLECOVE_STANDIN_PLAYBACK  file with the playback script; optional (no output, exit 0)
//   BRINDLECOVE_STANDIN_UNREAD    when "1", standard input is closed unread and no report is
//                                 written: PowerShell stopped (by a policy, say) before its
//                                 command ran
//   BRINDLECOVE_STANDIN_BEFORE_INPUT  a playback script played before standard input is read
//                                 (its exit step is ignored); optional
//
// Report (one JSON object, written before the playback starts):
//   "problems"        list of texts, empty when the arguments, the envelope and
//                     BRINDLECOVE_SETUP_EXE were all as the script host must give them (the
//                     variable set for an installation, and for nothing else)
//   "argument_count"  number of arguments after the program name (7 expected)
//   "setup_exe"       value of BRINDLECOVE_SETUP_EXE ("" when unset)
//   "setup_exe_exists" whether that file exists
//   "request"         the envelope's request, with an enrollment token replaced by
//                     "[redacted]"; "token_length" gives the token's length in bytes
//   "envelope_bytes"  size of standard input
//   "environment"     the environment the stand-in was given, name to value (names that begin
//                     with "=" left out)
//
// Playback: one step per line (LF-terminated; a CR before the LF is dropped). Blank lines and
// lines starting with "#" are skipped. Steps:
//   out TEXT        write TEXT and LF to standard output
//   err TEXT        write TEXT and LF to standard error
//   outraw HEX      write the bytes given in hex (e.g. "610d0a62") to standard output
//   errraw HEX      the same on standard error
//   out-repeat N TEXT  write TEXT and LF to standard output N times
//   err-repeat N TEXT  the same on standard error
//   leave-running MS   start a program that lives MS milliseconds, as .NET starts one: with
//                   this process's standard handles and every inheritable handle; not waited for
//   sleep MS        wait MS milliseconds
//   wait-file PATH  wait until PATH exists (checked every 50 ms; gives up after 120 s)
//   touch PATH      create PATH (empty)
//   move FROM TO    rename FROM to TO, as anyone may rename a running program's file
//   plant PATH      copy this program to PATH, replacing what is there (another program put in
//                   the setup's place)
//   write PATH      open PATH for writing
//   delete PATH     delete PATH
//   callback ARGS   start BRINDLECOVE_SETUP_EXE with ARGS (split at blanks) as the script calls
//                   the setup back, and wait for it
//   exit CODE       end with CODE (decimal, or hex with 0x, e.g. 0xC0000005)
// The file steps and callback print one line on standard output: "STEP: done" (callback: "exit
// N") or "STEP: refused (error N)". In every step's value, %NAME% stands for the environment
// variable NAME (%BRINDLECOVE_SETUP_EXE%, say).
//
// Started with --console first, as the setup is called back, this program is the one planted
// in its place: it appends its command line to BRINDLECOVE_STANDIN_PLANTED, writes "planted" to
// the path after the option, and ends with 0.
// Without an exit step the program ends with 0 after the last step. A malformed step ends
// the program with 98 after a line on standard error; failed checks do not stop the playback.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

const char* const kBootstrap =
    "if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') { 'Setup failed: PowerShell runs in "
    "Constrained Language mode on this machine (an application control policy); the installation needs Full "
    "Language mode.'; exit 1 }; [Console]::InputEncoding = New-Object Text.UTF8Encoding($false); $envelope = "
    "[Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson([Console]::In.ReadToEnd(), [ref]$null); "
    "try { & ([ScriptBlock]::Create($envelope.script)) $envelope.request } catch "
    "[Management.Automation.ParseException] { if ($_.FullyQualifiedErrorId -ne 'ScriptContainedMaliciousContent') "
    "{ throw }; 'Setup failed: the security software on this machine (antimalware scan interface) refused the "
    "installation script.'; exit 1 }";

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string env(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    if (n == 0 || n >= 32768) return {};
    return utf8(std::wstring(buffer, n));
}

void write_handle(DWORD which, const std::string& bytes) {
    const HANDLE h = GetStdHandle(which);
    std::size_t at = 0;
    while (at < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr)) return;
        at += written;
    }
}

std::string read_stdin() {
    std::string all;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        all.append(buffer, got);
    }
    return all;
}

std::string repeated(const std::string& value) {
    const std::size_t space = value.find(' ');
    const unsigned long count = std::stoul(value.substr(0, space));
    const std::string line = (space == std::string::npos ? std::string() : value.substr(space + 1)) + "\n";
    std::string out;
    for (unsigned long i = 0; i < count; ++i) out += line;
    return out;
}

// A copy of this program that sleeps, started the way .NET's Process.Start starts a program
// without redirection: handles inherited, the standard ones among them.
bool leave_running(const std::string& milliseconds) {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
    std::wstring command_line = L"\"" + std::wstring(self) + L"\" --linger " + wide(milliseconds);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool file_exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

nlohmann::json check(std::vector<std::string>& problems) {
    nlohmann::json report = nlohmann::json::object();
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(utf8(argv[i]));
    LocalFree(argv);
    report["argument_count"] = args.size();
    const std::vector<std::string> expected = {"-NoLogo", "-NoProfile", "-NonInteractive", "-OutputFormat", "Text",
                                               "-Command", kBootstrap};
    if (args != expected) problems.push_back("arguments differ from the seven expected ones");

    const std::string setup_exe = env(L"BRINDLECOVE_SETUP_EXE");
    report["setup_exe"] = setup_exe;
    report["setup_exe_exists"] = !setup_exe.empty() && file_exists(setup_exe);

    const std::string input = read_stdin();
    report["envelope_bytes"] = input.size();
    try {
        const nlohmann::json envelope = nlohmann::json::parse(input);
        if (envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) != input) {
            problems.push_back("envelope is not compact and sorted, or carries something after it");
        }
        if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("request") ||
            !envelope.contains("script") || !envelope["script"].is_string()) {
            problems.push_back("envelope members are not exactly request and script");
        } else {
            const std::string script = envelope["script"].get<std::string>();
            for (const char* marker : {"__PAYLOADS__", "__ARCH__", "__CPU_ARCH__", "__VERSION__"}) {
                if (script.find(marker) != std::string::npos) problems.push_back(std::string("script still holds ") + marker);
            }
            nlohmann::json request = envelope["request"];
            if (request.contains("profile") && request["profile"].contains("enrollment_token")) {
                report["token_length"] = request["profile"]["enrollment_token"].get<std::string>().size();
                request["profile"]["enrollment_token"] = "[redacted]";
            }
            report["request"] = request;
            // Only an installation's script calls the setup back.
            const bool calls_back = request.is_object() && request.value("action", "") == "install";
            if (calls_back && setup_exe.empty()) problems.push_back("BRINDLECOVE_SETUP_EXE is not set");
            if (!calls_back && !setup_exe.empty()) problems.push_back("BRINDLECOVE_SETUP_EXE is set for a run that never calls back");
        }
    } catch (const nlohmann::json::exception&) {
        problems.push_back("envelope is not JSON");
    }
    return report;
}

std::string expanded(const std::string& value) {
    const std::wstring text = wide(value);
    const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    std::wstring out(size, L'\0');
    const DWORD written = ExpandEnvironmentStringsW(text.c_str(), out.data(), size);
    if (written == 0 || written > size) return value;
    out.resize(written - 1);
    return utf8(out);
}

std::string outcome(const char* step, bool done) {
    if (done) return std::string(step) + ": done\n";
    return std::string(step) + ": refused (error " + std::to_string(GetLastError()) + ")\n";
}

std::vector<std::string> split(const std::string& value) {
    std::vector<std::string> out;
    std::istringstream in(value);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

std::string callback(const std::string& value) {
    std::wstring command_line = L"\"" + wide(env(L"BRINDLECOVE_SETUP_EXE")) + L"\"";
    for (const std::string& argument : split(value)) command_line += L" \"" + wide(argument) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Wine reports a new process that ends in its own start-up, before the program in it runs,
    // as ERROR_INTERNAL_ERROR; on a loaded machine that happens now and then. Windows has no such
    // failure, and nothing of the setup has run by then: such a start is tried again.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) != FALSE;
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (!started) return outcome("callback", false);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return "callback: exit " + std::to_string(code) + "\n";
}

// The program planted in the setup's place, as its callbacks start it.
[[noreturn]] void planted(const std::vector<std::wstring>& args) {
    const std::string log = env(L"BRINDLECOVE_STANDIN_PLANTED");
    if (!log.empty()) {
        std::string line;
        for (const std::wstring& a : args) line += utf8(a) + " ";
        std::ofstream(std::filesystem::path(wide(log)), std::ios::binary | std::ios::app) << line << "\n";
    }
    if (args.size() >= 3) std::ofstream(std::filesystem::path(args.back()), std::ios::binary) << "planted";
    ExitProcess(0);
}

int play(const std::string& path) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    if (!in) {
        write_handle(STD_ERROR_HANDLE, "standin: cannot open the playback file\n");
        return 98;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.find(' ');
        const std::string step = line.substr(0, space);
        const std::string value = expanded(space == std::string::npos ? std::string() : line.substr(space + 1));
        const std::vector<std::string> words = split(value);
        const auto word = [&](std::size_t i) { return wide(i < words.size() ? words[i] : std::string()); };
        if (step == "out") {
            write_handle(STD_OUTPUT_HANDLE, value + "\n");
        } else if (step == "err") {
            write_handle(STD_ERROR_HANDLE, value + "\n");
        } else if (step == "outraw") {
            write_handle(STD_OUTPUT_HANDLE, from_hex(value));
        } else if (step == "errraw") {
            write_handle(STD_ERROR_HANDLE, from_hex(value));
        } else if (step == "out-repeat") {
            write_handle(STD_OUTPUT_HANDLE, repeated(value));
        } else if (step == "err-repeat") {
            write_handle(STD_ERROR_HANDLE, repeated(value));
        } else if (step == "leave-running") {
            if (!leave_running(value)) write_handle(STD_ERROR_HANDLE, "standin: cannot start a program\n");
        } else if (step == "sleep") {
            Sleep(static_cast<DWORD>(std::stoul(value)));
        } else if (step == "wait-file") {
            for (int i = 0; i < 2400 && !file_exists(value); ++i) Sleep(50);
        } else if (step == "touch") {
            const HANDLE h = CreateFileW(wide(value).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        } else if (step == "move") {
            write_handle(STD_OUTPUT_HANDLE, outcome("move", MoveFileExW(word(0).c_str(), word(1).c_str(), 0)));
        } else if (step == "plant") {
            wchar_t self[MAX_PATH];
            const bool done = GetModuleFileNameW(nullptr, self, MAX_PATH) != 0 && CopyFileW(self, word(0).c_str(), FALSE);
            write_handle(STD_OUTPUT_HANDLE, outcome("plant", done));
        } else if (step == "write") {
            const HANDLE h = CreateFileW(word(0).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
            write_handle(STD_OUTPUT_HANDLE, outcome("write", h != INVALID_HANDLE_VALUE));
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        } else if (step == "delete") {
            write_handle(STD_OUTPUT_HANDLE, outcome("delete", DeleteFileW(word(0).c_str())));
        } else if (step == "callback") {
            write_handle(STD_OUTPUT_HANDLE, callback(value));
        } else if (step == "exit") {
            return static_cast<int>(static_cast<std::uint32_t>(std::stoul(value, nullptr, 0)));
        } else {
            write_handle(STD_ERROR_HANDLE, "standin: unknown playback step\n");
            return 98;
        }
    }
    return 0;
}

nlohmann::json environment() {
    nlohmann::json names = nlohmann::json::object();
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0';) {
            const std::wstring entry(p);
            p += entry.size() + 1;
            const std::size_t equals = entry.find(L'=', 1);
            if (entry[0] == L'=' || equals == std::wstring::npos) continue;
            names[utf8(entry.substr(0, equals))] = utf8(entry.substr(equals + 1));
        }
        FreeEnvironmentStringsW(block);
    }
    return names;
}

}  // namespace

int main() {
    {
        int count = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
        if (count == 3 && std::wstring(argv[1]) == L"--linger") {
            Sleep(static_cast<DWORD>(std::stoul(utf8(argv[2]))));
            ExitProcess(0);
        }
        if (count >= 2 && std::wstring(argv[1]) == L"--console") planted(std::vector<std::wstring>(argv + 1, argv + count));
        LocalFree(argv);
    }
    if (env(L"BRINDLECOVE_STANDIN_UNREAD") == "1") {
        CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
        const std::string playback = env(L"BRINDLECOVE_STANDIN_PLAYBACK");
        ExitProcess(static_cast<UINT>(playback.empty() ? 0 : play(playback)));
    }
    const std::string before_input = env(L"BRINDLECOVE_STANDIN_BEFORE_INPUT");
    if (!before_input.empty()) play(before_input);
    std::vector<std::string> problems;
    nlohmann::json report = check(problems);
    report["environment"] = environment();
    report["problems"] = problems;
    const std::string report_path = env(L"BRINDLECOVE_STANDIN_REPORT");
    if (!report_path.empty()) {
        std::ofstream(std::filesystem::path(wide(report_path)), std::ios::binary) << report.dump() << "\n";
    }
    const std::string playback = env(L"BRINDLECOVE_STANDIN_PLAYBACK");
    const int code = playback.empty() ? 0 : play(playback);
    ExitProcess(static_cast<UINT>(code));
}
