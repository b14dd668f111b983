#pragma once

#include <cstdint>
#include <string_view>

#include "progress_channel.hpp"

// What the progress window does with the channel, apart from drawing: shared by the Win32 window
// and the terminal stand-in so that both end a run the same way.
namespace brindlecove {

// Shown when every sender is gone before Finished: the worker died (for example the system
// refused its error-stream reader). The run then counts as failed with exit code 1, and the
// window becomes closable, as after a Finished 1.
inline constexpr std::string_view kWorkerEndedLine = "Setup failed: setup worker ended without a result";
inline constexpr std::int32_t kWorkerEndedExitCode = 1;

class ProgressView {
public:
    virtual ~ProgressView() = default;
    virtual void append_line(std::string_view text) = 0;
    virtual void show_finished(std::int32_t exit_code) = 0;
};

struct ProgressOutcome {
    bool finished = false;
    std::int32_t exit_code = 0;  // meaningful only when finished
};

// One timer tick: takes every message available now, without waiting, and shows it. Lines that
// arrive after Finished are still shown; a second Finished is ignored, so the first code holds.
void drain_progress(ProgressReceiver& receiver, ProgressOutcome& outcome, ProgressView& view);

// Applies one message or the end of the channel; drain_progress is a loop over these.
void apply_progress(const ProgressMessage& message, ProgressOutcome& outcome, ProgressView& view);
void apply_channel_closed(ProgressOutcome& outcome, ProgressView& view);

}  // namespace brindlecove
