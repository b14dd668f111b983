// Window mode of native builds: the boxes and the progress window as text on the terminal.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "confirmation.hpp"
#include "platform.hpp"
#include "progress_log.hpp"
#include "progress_titles.hpp"

namespace brindlecove {
namespace {

void write_box(std::string_view text) {
    std::cerr << "[" << kSetupCaption << "] " << text << '\n' << std::flush;
}

class TerminalView final : public ProgressView {
public:
    void append_line(std::string_view text) override { std::cout << text << '\n' << std::flush; }
    void show_finished(std::int32_t exit_code) override {
        std::cout << "== " << finished_title(exit_code) << " ==\n" << std::flush;
    }
};

class PosixUi final : public Ui {
public:
    bool windows_visible() override { return true; }

    // Declined unless someone at a terminal answers yes.
    bool confirm_operation(const ScriptRun& run) override {
        const auto text = confirmation_text(run);
        if (!text) return true;
        write_box(*text);
        if (isatty(STDIN_FILENO) == 0) return false;
        std::cerr << "Continue? [y/N] " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer)) return false;
        return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
    }

    void show_error_box(const Error& error) override { write_box(error.message_chain()); }

    std::int32_t report_command_line_error(const std::string& parser_error) override {
        write_box(parser_error);
        return 2;
    }

    Result<std::int32_t> run_progress_window(AgentKind agent, ProgressReceiver receiver) override {
        std::cout << "== " << running_title(agent) << " ==\n" << std::flush;
        TerminalView view;
        ProgressOutcome outcome;
        // There is nobody to close a terminal "window": it ends with the run, once the messages
        // that were already sent are shown.
        while (!outcome.finished) {
            auto message = receiver.receive();
            if (!message) {
                apply_channel_closed(outcome, view);
                break;
            }
            apply_progress(*message, outcome, view);
        }
        drain_progress(receiver, outcome, view);
        return outcome.exit_code;
    }
};

}  // namespace

std::unique_ptr<Ui> make_ui() { return std::make_unique<PosixUi>(); }

}  // namespace brindlecove
