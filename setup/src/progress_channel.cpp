/*
 * Passes progress messages from any number of senders to one receiver through a shared queue
 * guarded by a mutex. Senders are counted as they are created, copied and released, and the
 * receiver sets a flag when it goes, so either side can tell that the other is gone. Messages
 * queued before the last sender left are still delivered before the receiver is told of the end.
 */
#include "progress_channel.hpp"

#include <utility>

namespace brindlecove {

ProgressSender::ProgressSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

ProgressSender::ProgressSender(const ProgressSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

ProgressSender& ProgressSender::operator=(const ProgressSender& other) {
    if (this != &other) {
        // The copy is counted before the old channel is released, so assigning between two senders
        // of one channel cannot bring the count to zero on the way.
        ProgressSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The count stays as it is: the reference changes hands, and the emptied sender releases nothing.
ProgressSender::ProgressSender(ProgressSender&& other) noexcept : state_(std::move(other.state_)) {}

ProgressSender& ProgressSender::operator=(ProgressSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ProgressSender::~ProgressSender() { release(); }

void ProgressSender::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    // The receiver may be waiting to learn that the last sender is gone.
    state_->ready.notify_all();
    // Comes after the notification, as it may destroy the condition variable.
    state_.reset();
}

// Never waits for room in the queue. A moved-from sender returns false.
bool ProgressSender::send(ProgressMessage message) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(message));
    }
    state_->ready.notify_one();
    return true;
}

ProgressReceiver::ProgressReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ProgressReceiver::~ProgressReceiver() { release(); }

void ProgressReceiver::release() noexcept {
    if (!state_) return;
    // The reference is dropped only after the lock is released: when it is the last one (every
    // sender already gone, the normal end of a run), the mutex goes with the state.
    std::shared_ptr<detail::ChannelState> state = std::move(state_);
    // Declared outside the locked block, so the unread messages are destroyed after the mutex is
    // released.
    std::deque<ProgressMessage> dropped;
    {
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->queue);
    }
}

TryReceive ProgressReceiver::try_receive(ProgressMessage& out) {
    if (!state_) return TryReceive::Disconnected;
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return TryReceive::Message;
    }
    return state_->senders == 0 ? TryReceive::Disconnected : TryReceive::Empty;
}

std::optional<ProgressMessage> ProgressReceiver::receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    // The condition is checked under the lock before sleeping and after each wake-up, so an early
    // notification is not lost and a spurious one does no harm.
    state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    ProgressMessage message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
}

ProgressChannel ProgressChannel::create() {
    auto state = std::make_shared<detail::ChannelState>();
    return ProgressChannel{ProgressSender(state), ProgressReceiver(state)};
}

}  // namespace brindlecove
