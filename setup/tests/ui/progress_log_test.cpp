/*
 * Checks the function that a progress window calls on each timer tick to empty the channel from
 * the setup worker. Messages go in through the sender, drain_progress takes out whatever is
 * waiting and passes it to a view, and the outcome object carries the finished state and exit code
 * from one tick to the next. The view here only records calls, so the tests can compare order as
 * well as content. A sender that goes away without a result must end as a failure with code 1.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "progress_log.hpp"

namespace brindlecove {
namespace {

// Records what the window would show, in order: "line:<text>" and "finished:<code>".
class RecordingView final : public ProgressView {
public:
    // The view receives a string_view, so the text is copied into an owned string before it is
    // kept.
    void append_line(std::string_view text) override { shown.push_back("line:" + std::string(text)); }
    void show_finished(std::int32_t exit_code) override { shown.push_back("finished:" + std::to_string(exit_code)); }
    std::vector<std::string> shown;
};

// One tick on a fresh channel: what was sent, whether the sender is gone by then, and what the
// view and the outcome must hold afterwards.
struct Case {
    const char* name;
    std::vector<ProgressMessage> sent;
    bool senders_gone;  // drop the sending end after sending
    std::vector<std::string> expected;
    std::optional<std::int32_t> exit_code;  // nullopt: still running
};

TEST(DrainProgress, OneTickShowsEverythingAvailable) {
    // The first Finished settles the code and is shown once: after Finished{0}, a Finished{7} is
    // neither shown nor stored. Lines behind a Finished still appear. A lost sender adds a failure
    // line and code 1 only when no Finished came before it.
    const Case cases[] = {
        {"nothing yet", {}, false, {}, std::nullopt},
        {"lines while running", {Line{"a"}, Line{"b"}}, false, {"line:a", "line:b"}, std::nullopt},
        {"empty line is a line", {Line{""}}, false, {"line:"}, std::nullopt},
        {"lines and Finished in one tick, in order",
         {Line{"a"}, Finished{0}, Line{"after"}},
         false,
         {"line:a", "finished:0", "line:after"},
         0},
        {"non-zero code", {Finished{3}}, false, {"finished:3"}, 3},
        {"negative code", {Finished{-5}}, false, {"finished:-5"}, -5},
        {"non-ASCII passes unchanged",
         {Line{"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9D\x84\x9E"}},
         false,
         {"line:\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9D\x84\x9E"},
         std::nullopt},
        {"Finished then the worker ends", {Finished{0}}, true, {"finished:0"}, 0},
        {"worker ends without Finished",
         {Line{"a"}},
         true,
         {"line:a", "line:Setup failed: setup worker ended without a result", "finished:1"},
         1},
        {"worker ends before sending anything",
         {},
         true,
         {"line:Setup failed: setup worker ended without a result", "finished:1"},
         1},
        {"a second Finished does not change the code", {Finished{0}, Finished{7}}, false, {"finished:0"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = ProgressChannel::create();
        for (const ProgressMessage& message : c.sent) channel.sender.send(message);
        if (c.senders_gone) {
            // Moving the sender into a local that dies at the end of this block closes the
            // channel, while messages already sent stay readable.
            ProgressSender gone = std::move(channel.sender);
        }
        RecordingView view;
        ProgressOutcome outcome;
        drain_progress(channel.receiver, outcome, view);
        EXPECT_EQ(view.shown, c.expected);
        EXPECT_EQ(outcome.finished, c.exit_code.has_value());
        // While the worker is still running, the exit code has no agreed value, so it is compared
        // only for finished rows.
        if (c.exit_code) {
            EXPECT_EQ(outcome.exit_code, *c.exit_code);
        }
    }
}

// The same outcome and view are used for all four ticks, because the outcome is what keeps the end
// from being reported again.
TEST(DrainProgress, LaterTicksShowOnlyNewMessagesAndReportTheEndOnce) {
    auto channel = ProgressChannel::create();
    RecordingView view;
    ProgressOutcome outcome;
    channel.sender.send(Line{"one"});
    drain_progress(channel.receiver, outcome, view);
    channel.sender.send(Line{"two"});
    drain_progress(channel.receiver, outcome, view);
    {
        ProgressSender gone = std::move(channel.sender);
    }
    drain_progress(channel.receiver, outcome, view);
    // The channel is still closed on this tick, so without the remembered finished state the
    // failure line and "finished:1" would appear a second time.
    drain_progress(channel.receiver, outcome, view);
    const std::vector<std::string> expected = {"line:one", "line:two",
                                               "line:Setup failed: setup worker ended without a result",
                                               "finished:1"};
    EXPECT_EQ(view.shown, expected);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 1);
}

}  // namespace
}  // namespace brindlecove
