#include "http/admission.h"

#include <algorithm>
#include <chrono>

namespace companion {

namespace {

// 0: idle (waiting for a request, blocked writing, or answering a request
// its peer sent without waiting for the reply before); 1: a channel; 2: a
// channel kept longest (the web client's); -1: never closed.
int tierOf(const ConnectionState& state) {
    if (state.activity == Activity::KeptChannel) return 2;
    if (state.writeBlocked || state.activity == Activity::WaitingForRequest ||
        state.activity == Activity::HandlingPipelined)
        return 0;
    if (state.activity == Activity::Channel) return 1;
    return -1;
}

int lastTier(RoomFor reason) {
    switch (reason) {
        case RoomFor::Memory:
            return 0;
        case RoomFor::SmallHolding:
        case RoomFor::Connection:
        case RoomFor::AcceptFailure:
            return 2;
    }
    return 0;
}

// Whether a comes before b among connections of one tier.
bool closesBefore(const ConnectionState& a, const ConnectionState& b, int tier) {
    if (tier == 2) return a.openedAt > b.openedAt;
    return a.idleSince < b.idleSince;
}

// The web client's channel that stays whatever else is closed, if any.
std::optional<std::size_t> keptWebClient(const std::vector<ConnectionState>& connections, RoomFor reason) {
    std::optional<std::size_t> lastHeard;
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const ConnectionState& c = connections[i];
        if (tierOf(c) != 2) continue;
        if (c.markedUseful > 0 && (!lastHeard || c.markedUseful > connections[*lastHeard].markedUseful))
            lastHeard = i;
        if (!oldest || c.openedAt < connections[*oldest].openedAt) oldest = i;
    }
    if (lastHeard) return lastHeard;
    return reason != RoomFor::AcceptFailure ? oldest : std::nullopt;
}

}  // namespace

std::optional<std::size_t> chooseConnectionToClose(const std::vector<ConnectionState>& connections,
                                                   RoomFor reason) {
    const std::optional<std::size_t> kept = keptWebClient(connections, reason);
    // Bytes are made room for by what came before: a newcomer (a health
    // request, a new channel) never goes for another's growth.
    const bool forMemory = reason == RoomFor::Memory || reason == RoomFor::SmallHolding;
    std::optional<std::int64_t> newest;
    for (const ConnectionState& c : connections)
        if (c.needsRoom && forMemory) newest = c.openedAt;
    std::optional<std::size_t> best;
    int bestTier = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        int tier = tierOf(connections[i]);
        if (tier < 0 || tier > lastTier(reason) || i == kept || connections[i].needsRoom) continue;
        if (newest && connections[i].openedAt > *newest) continue;
        if (forMemory && connections[i].held == 0) continue;
        if (!best || tier < bestTier ||
            (tier == bestTier && closesBefore(connections[i], connections[*best], tier))) {
            best = i;
            bestTier = tier;
        }
    }
    return best;
}

void ConnectionTable::add(AdmittedConnection* connection) {
    ++alive_;
    std::lock_guard lock(mutex_);
    connection->where_ = connections_.insert(connections_.end(), connection);
    connection->listed_ = true;
}

void ConnectionTable::remove(AdmittedConnection* connection) {
    {
        std::lock_guard lock(mutex_);
        if (connection->listed_) {
            held_ -= connection->charged_;
            connections_.erase(connection->where_);
            connection->listed_ = false;
        } else if (connection->cut_) {
            leaving_ -= connection->charged_;
            left_.notify_all();
        }
        connection->charged_ = 0;
        if (connection->cut_) --cutAlive_;
    }
    --alive_;
}

void ConnectionTable::waitForLeaving(std::unique_lock<std::mutex>& lock, const AdmittedConnection* connection) {
    if (!connection->listed_) return;
    // Bounded: a thread that is slow to end must not hold up every other.
    // One closed while it waits stops waiting: its own bytes are among those.
    left_.wait_for(lock, std::chrono::milliseconds(200),
                   [&] { return !connection->listed_ || leaving_ == 0 || held_ + leaving_ <= byteLimit_; });
}

void ConnectionTable::charge(AdmittedConnection* connection, std::size_t& held, std::size_t now) {
    std::unique_lock lock(mutex_);
    const std::size_t before = held;
    held = now;
    if (!connection->listed_) return;
    connection->charged_ = connection->charged_ - before + now;
    held_ = held_ - before + now;
    if (now <= before) return;
    // Until the budget holds again: one small holder closed may not be enough.
    while (held_ > byteLimit_ && cutOneLocked(RoomFor::SmallHolding, connection)) {
    }
    waitForLeaving(lock, connection);
}

bool ConnectionTable::tryCharge(AdmittedConnection* connection, std::size_t& held, std::size_t now,
                                std::size_t alwaysFits) {
    std::unique_lock lock(mutex_);
    if (connection->listed_ && now > held) {
        while (held_ - held + now > byteLimit_)
            if (!cutOneLocked(now > alwaysFits ? RoomFor::Memory : RoomFor::SmallHolding, connection)) {
                if (now > alwaysFits) return false;
                break;
            }
        waitForLeaving(lock, connection);
    }
    const std::size_t before = held;
    held = now;
    // A connection already cut ends at its next read; its bytes no longer count.
    if (!connection->listed_) return true;
    connection->charged_ = connection->charged_ - before + now;
    held_ = held_ - before + now;
    return true;
}

std::size_t ConnectionTable::heldBytes() {
    std::lock_guard lock(mutex_);
    return held_;
}

bool ConnectionTable::makeRoom() {
    if (alive_ - cutAlive_ < limit_) return true;
    return cutOne(RoomFor::Connection);
}

void ConnectionTable::learnLimit() {
    std::size_t fits = std::max<std::size_t>(alive_, 16);
    if (fits < limit_) limit_ = fits;
}

bool ConnectionTable::freeOne() {
    return cutAlive_ > 0 || cutOne(RoomFor::AcceptFailure);
}

bool ConnectionTable::cutOne(RoomFor reason) {
    std::lock_guard lock(mutex_);
    return cutOneLocked(reason);
}

bool ConnectionTable::cutOneLocked(RoomFor reason, const AdmittedConnection* needsRoom) {
    std::vector<ConnectionState> states;
    states.reserve(connections_.size());
    for (AdmittedConnection* connection : connections_) {
        states.push_back(connection->state());
        states.back().held = connection->charged_;
        states.back().needsRoom = connection == needsRoom;
    }
    auto victim = chooseConnectionToClose(states, reason);
    if (!victim) return false;
    AdmittedConnection* connection = *std::next(connections_.begin(), static_cast<std::ptrdiff_t>(*victim));
    connection->cut();
    connection->cut_ = true;
    ++cutAlive_;
    // Cut once: it leaves the table now, though its thread ends a moment
    // later. Its bytes leave the budget at once, so that no more are closed
    // for them, but those that grow wait for them to be freed.
    held_ -= connection->charged_;
    leaving_ += connection->charged_;
    connections_.erase(connection->where_);
    connection->listed_ = false;
    left_.notify_all();
    return true;
}

}  // namespace companion
