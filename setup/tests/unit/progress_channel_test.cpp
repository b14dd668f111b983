#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "progress_channel.hpp"

namespace brindlecove {
namespace {

TEST(ProgressChannel, ManySendersOnManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    ProgressChannel channel = ProgressChannel::create();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the sender, which goes away when the thread's function object
        // is destroyed at its end.
        threads.emplace_back([sender = channel.sender, t] {
            for (int i = 0; i < kLines; ++i) sender.send(Line{std::to_string(t) + ":" + std::to_string(i)});
        });
    }
    { ProgressSender last = std::move(channel.sender); }

    // The line number expected next from each thread.
    std::vector<int> next(kThreads, 0);
    int received = 0;
    // Ends only when no sender is left. The original therefore has to be dropped before this loop,
    // or receive would block forever after the last line.
    while (std::optional<ProgressMessage> m = channel.receiver.receive()) {
        const std::string& text = std::get<Line>(*m).text;
        // The text is "thread:line", so "2:137" belongs to thread 2 and must match next[2] being
        // 137. Lines of different threads may interleave freely.
        const int t = std::stoi(text.substr(0, text.find(':')));
        // Each sender's lines arrive in their order.
        EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[static_cast<std::size_t>(t)]));
        ++next[static_cast<std::size_t>(t)];
        ++received;
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(received, kThreads * kLines);
}

// Walks through the three results of try_receive: Empty while a sender is alive, Message in
// sending order, and Disconnected once the queue is empty and the sender gone.
TEST(ProgressChannel, NonBlockingReceive) {
    ProgressChannel channel = ProgressChannel::create();
    ProgressMessage m;
    EXPECT_EQ(channel.receiver.try_receive(m), TryReceive::Empty);
    EXPECT_TRUE(channel.sender.send(Line{"x"}));
    EXPECT_TRUE(channel.sender.send(Finished{7}));
    ASSERT_EQ(channel.receiver.try_receive(m), TryReceive::Message);
    EXPECT_EQ(m, ProgressMessage(Line{"x"}));
    ASSERT_EQ(channel.receiver.try_receive(m), TryReceive::Message);
    EXPECT_EQ(m, ProgressMessage(Finished{7}));
    EXPECT_EQ(channel.receiver.try_receive(m), TryReceive::Empty);
    { ProgressSender gone = std::move(channel.sender); }
    EXPECT_EQ(channel.receiver.try_receive(m), TryReceive::Disconnected);
}

TEST(ProgressChannel, MessagesQueuedBeforeTheLastSenderLeftAreStillDelivered) {
    ProgressChannel channel = ProgressChannel::create();
    channel.sender.send(Line{"a"});
    // The copy keeps the channel open after the original is dropped, so it can still send.
    ProgressSender copy = channel.sender;
    { ProgressSender gone = std::move(channel.sender); }
    copy.send(Finished{0});
    { ProgressSender gone = std::move(copy); }
    EXPECT_EQ(channel.receiver.receive(), ProgressMessage(Line{"a"}));
    EXPECT_EQ(channel.receiver.receive(), ProgressMessage(Finished{0}));
    // Both messages are out and both senders gone, so this returns instead of waiting.
    EXPECT_EQ(channel.receiver.receive(), std::nullopt);
}

// The receive may begin before or after the send, and the result has to be the same either way.
TEST(ProgressChannel, BlockingReceiveWakesForASend) {
    ProgressChannel channel = ProgressChannel::create();
    // Moving the sender into the thread leaves none behind here, which lets the second receive
    // end.
    std::thread sender([s = std::move(channel.sender)] { s.send(Finished{4}); });
    EXPECT_EQ(channel.receiver.receive(), ProgressMessage(Finished{4}));
    sender.join();
    EXPECT_EQ(channel.receiver.receive(), std::nullopt);
}

TEST(ProgressChannel, BlockingReceiveWakesWhenTheLastSenderLeaves) {
    ProgressChannel channel = ProgressChannel::create();
    // The lambda is mutable because it moves from its capture. Nothing is sent, so only the
    // sender's departure can end the receive.
    std::thread leaver([s = std::move(channel.sender)]() mutable { ProgressSender gone = std::move(s); });
    EXPECT_EQ(channel.receiver.receive(), std::nullopt);
    leaver.join();
}

// The normal end of a run: the worker sends Finished and goes, and the receiver, dropped last,
// holds the last reference to the shared state (Valgrind's run of this suite sees a mutex used
// after it went with the state).
TEST(ProgressChannel, TheReceiverMayOutliveEverySender) {
    for (int run = 0; run < 20; ++run) {
        ProgressChannel channel = ProgressChannel::create();
        std::thread worker([s = std::move(channel.sender)]() mutable {
            s.send(Line{"Setup finished."});
            s.send(Finished{0});
            ProgressSender gone = std::move(s);
        });
        worker.join();
        {
            ProgressReceiver last = std::move(channel.receiver);
            EXPECT_EQ(last.receive(), ProgressMessage(Line{"Setup finished."}));
        }
    }
}

// A send without a receiver returns false rather than throwing, also from a sender copied after
// the receiver left.
TEST(ProgressChannel, SendToAGoneReceiverFailsQuietly) {
    ProgressChannel channel = ProgressChannel::create();
    { ProgressReceiver gone = std::move(channel.receiver); }
    EXPECT_FALSE(channel.sender.send(Line{"lost"}));
    EXPECT_FALSE(channel.sender.send(Finished{1}));
    const ProgressSender copy = channel.sender;
    EXPECT_FALSE(copy.send(Line{"lost too"}));
}

TEST(ProgressChannel, CopiesAndAssignmentsCountSenders) {
    ProgressChannel channel = ProgressChannel::create();
    ProgressChannel other = ProgressChannel::create();
    ProgressSender a = channel.sender;
    // Assignment has to release the old channel and join the new one. If it kept the old count,
    // the check below would see Empty instead of Disconnected.
    a = other.sender;  // a no longer counts for the first channel
    { ProgressSender gone = std::move(channel.sender); }
    ProgressMessage m;
    EXPECT_EQ(channel.receiver.try_receive(m), TryReceive::Disconnected);
    EXPECT_TRUE(a.send(Line{"to other"}));
    EXPECT_EQ(other.receiver.try_receive(m), TryReceive::Message);
    ProgressSender& self = a;
    // Self-assignment must leave the sender attached to its channel and usable.
    a = self;
    EXPECT_TRUE(a.send(Line{"still"}));
}

// Ownership moves with the receiver. The old object reports Disconnected and does not block, even
// though a sender is still alive.
TEST(ProgressChannel, MovedFromReceiverReportsDisconnected) {
    ProgressChannel channel = ProgressChannel::create();
    ProgressReceiver moved = std::move(channel.receiver);
    ProgressMessage m;
    EXPECT_EQ(channel.receiver.try_receive(m), TryReceive::Disconnected);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(channel.receiver.receive(), std::nullopt);                   // NOLINT(bugprone-use-after-move)
    // Succeeds because the moved-to receiver keeps the channel open.
    EXPECT_TRUE(channel.sender.send(Line{"x"}));
    EXPECT_EQ(moved.try_receive(m), TryReceive::Message);
}

}  // namespace
}  // namespace brindlecove
