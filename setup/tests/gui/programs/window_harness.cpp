// Runs the progress window with a channel fed from standard input, so that the window tests
// control exactly what the window receives and when. One command a line (UTF-8):
//   L<text>   send the line <text> (may be empty)
//   F<code>   send Finished with <code>
//   W         open the window: everything sent before it is waiting for the first tick
//   E         drop the sending end, so the channel closes (end of input does the same)
// Prints "exit <code>" or "error <message chain>", and exits with the window's code (1 on error).
//
// The message boxes, without a window:
//   --confirm install AGENT URL | --confirm uninstall AGENT [purge]   prints "confirmed 0|1"
//   --error-box TEXT                                                  shows TEXT as a failure
//   --command-line-error TEXT                                         exits with the box's code
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <shellapi.h>

#include "platform.hpp"
#include "tag/agent_kind.hpp"
#include "windows/text_win.hpp"

namespace {

using namespace brindlecove;

enum class Step { Continue, OpenWindow, Stop };

Step run_command(const std::string& command, const ProgressSender& sender) {
    if (command.empty()) return Step::Continue;
    switch (command[0]) {
        case 'L': sender.send(Line{command.substr(1)}); return Step::Continue;
        case 'F': sender.send(Finished{static_cast<std::int32_t>(std::stol(command.substr(1)))}); return Step::Continue;
        case 'W': return Step::OpenWindow;
        case 'E': return Step::Stop;
        default: return Step::Continue;
    }
}

std::optional<std::string> next_command() {
    std::string command;
    if (!std::getline(std::cin, command)) return std::nullopt;
    if (!command.empty() && command.back() == '\r') command.pop_back();
    return command;
}

int boxes(const std::vector<std::string>& args) {
    const auto ui = make_ui();
    if (args[0] == "--confirm" && args.size() >= 3) {
        ScriptRun run;
        run.operation = args[1] == "install" ? Operation::Install : Operation::Uninstall;
        run.agent = agent_kind_from_json_name(args[2]).value_or(AgentKind::Telegraf);
        run.agent_url = args.size() > 3 && run.operation == Operation::Install ? args[3] : "";
        run.purge = args.size() > 3 && args[3] == "purge";
        std::printf("confirmed %d\n", ui->confirm_operation(run) ? 1 : 0);
        return 0;
    }
    if (args[0] == "--error-box" && args.size() == 2) {
        ui->show_error_box(Error(args[1]));
        return 1;
    }
    if (args[0] == "--command-line-error" && args.size() == 2) return ui->report_command_line_error(args[1]);
    std::fprintf(stderr, "unknown box request\n");
    return 64;
}

}  // namespace

int main() {
    // Arguments as UTF-8, whatever the code page.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(to_utf8(wide[i]));
    if (wide != nullptr) LocalFree(wide);
    if (!args.empty() && args[0].starts_with("--")) {
        const int code = boxes(args);
        std::fflush(stdout);
        return code;
    }

    const auto agent = agent_kind_from_json_name(args.empty() ? "telegraf" : args[0]);
    if (!agent) {
        std::cerr << "unknown agent kind\n";
        return 2;
    }
    auto channel = ProgressChannel::create();
    std::optional<ProgressSender> sender(std::move(channel.sender));

    bool open = false;
    while (!open) {
        const auto command = next_command();
        if (!command) break;
        const Step step = run_command(*command, *sender);
        if (step == Step::Stop) sender.reset();
        if (step != Step::Continue) open = true;
    }
    if (sender) {
        std::thread([feed = std::move(*sender)] {
            while (const auto command = next_command()) {
                if (run_command(*command, feed) == Step::Stop) return;
            }
        }).detach();
        sender.reset();
    }

    const auto result = make_ui()->run_progress_window(*agent, std::move(channel.receiver));
    const int code = result ? *result : 1;
    if (result) {
        std::printf("exit %d\n", code);
    } else {
        std::printf("error %s (last error %lu)\n", result.error().message_chain().c_str(), GetLastError());
    }
    std::fflush(stdout);
    // The feeding thread may still wait on standard input.
    ExitProcess(static_cast<UINT>(code));
}
