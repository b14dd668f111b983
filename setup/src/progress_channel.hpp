#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace brindlecove {

// One line of script output (UTF-8, without its line terminator).
struct Line {
    std::string text;
    bool operator==(const Line&) const = default;
};

// The run's exit code; always the last message of a run.
struct Finished {
    std::int32_t code;
    bool operator==(const Finished&) const = default;
};

using ProgressMessage = std::variant<Line, Finished>;

namespace detail {
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ProgressMessage> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

// Unbounded, many senders, one receiver. Senders may live on any thread.
class ProgressSender {
public:
    ProgressSender(const ProgressSender& other);
    ProgressSender& operator=(const ProgressSender& other);
    ProgressSender(ProgressSender&& other) noexcept;
    ProgressSender& operator=(ProgressSender&& other) noexcept;
    ~ProgressSender();

    // False when the receiver is gone; the message is dropped then.
    bool send(ProgressMessage message) const;

private:
    friend struct ProgressChannel;
    explicit ProgressSender(std::shared_ptr<detail::ChannelState> state);
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

enum class TryReceive { Message, Empty, Disconnected };

class ProgressReceiver {
public:
    ProgressReceiver(ProgressReceiver&& other) noexcept = default;
    ProgressReceiver& operator=(ProgressReceiver&& other) noexcept;
    ProgressReceiver(const ProgressReceiver&) = delete;
    ProgressReceiver& operator=(const ProgressReceiver&) = delete;
    ~ProgressReceiver();

    // Without waiting: Message (written to `out`), Empty, or Disconnected when the queue is
    // empty and every sender is gone.
    TryReceive try_receive(ProgressMessage& out);

    // Waits for the next message; nullopt once the queue is empty and every sender is gone.
    std::optional<ProgressMessage> receive();

private:
    friend struct ProgressChannel;
    explicit ProgressReceiver(std::shared_ptr<detail::ChannelState> state);
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

struct ProgressChannel {
    ProgressSender sender;
    ProgressReceiver receiver;

    static ProgressChannel create();
};

}  // namespace brindlecove
