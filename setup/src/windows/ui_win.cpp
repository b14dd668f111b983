// Placeholder until window mode lands: nothing here pretends that a window was shown.
#include "platform.hpp"

namespace brindlecove {
namespace {

class PlaceholderElevation final : public Elevation {
public:
    bool is_elevated() override { return true; }
    Result<std::int32_t> relaunch_elevated() override {
        return std::unexpected(Error("elevation is not available in this build"));
    }
};

class PlaceholderUi final : public Ui {
public:
    bool confirm_operation(const ScriptRun&) override { return false; }
    void show_error_box(const Error&) override {}
    std::int32_t report_command_line_error(const std::string&) override { return 2; }
    Result<std::int32_t> run_progress_window(AgentKind, ProgressReceiver) override {
        return std::unexpected(Error("window mode is not available in this build"));
    }
};

}  // namespace

std::unique_ptr<Elevation> make_elevation() { return std::make_unique<PlaceholderElevation>(); }
std::unique_ptr<Ui> make_ui() { return std::make_unique<PlaceholderUi>(); }

}  // namespace brindlecove
