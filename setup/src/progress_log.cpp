/*
 * Turns channel messages into view calls and the run's outcome. A Finished message or the closing
 * of the channel settles the outcome once; whichever is applied first fixes the exit code.
 */
#include "progress_log.hpp"

namespace brindlecove {

void apply_progress(const ProgressMessage& message, ProgressOutcome& outcome, ProgressView& view) {
    if (const auto* line = std::get_if<Line>(&message)) {
        view.append_line(line->text);
        return;
    }
    if (outcome.finished) return;
    outcome.finished = true;
    outcome.exit_code = std::get<Finished>(message).code;
    view.show_finished(outcome.exit_code);
}

void apply_channel_closed(ProgressOutcome& outcome, ProgressView& view) {
    // Senders also go after a normal Finished, so a closed channel then adds no failure line.
    if (outcome.finished) return;
    view.append_line(kWorkerEndedLine);
    outcome.finished = true;
    outcome.exit_code = kWorkerEndedExitCode;
    view.show_finished(outcome.exit_code);
}

void drain_progress(ProgressReceiver& receiver, ProgressOutcome& outcome, ProgressView& view) {
    // A placeholder for try_receive to overwrite; it is applied only after Message.
    ProgressMessage message = Line{};
    for (;;) {
        switch (receiver.try_receive(message)) {
            case TryReceive::Message:
                apply_progress(message, outcome, view);
                break;
            case TryReceive::Empty:
                return;
            case TryReceive::Disconnected:
                apply_channel_closed(outcome, view);
                return;
        }
    }
}

}  // namespace brindlecove
