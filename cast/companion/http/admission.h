#pragma once

#include "http/http_connection.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace companion {

// What the choice of a connection to close knows of one connection.
struct ConnectionState {
    Activity activity = Activity::WaitingForRequest;
    // A write waits for the peer to read: the connection is as idle as one
    // that waits for its next request.
    bool writeBlocked = false;
    // Since when it has been idle, in any monotonic unit: a wait for a
    // request counts from its start however slowly its bytes trickle in, a
    // blocked write from its last progress, a channel from its last bytes in.
    std::int64_t idleSince = 0;
    // When it was accepted, in the same unit.
    std::int64_t openedAt = 0;
    // Of channels: when its handler last marked it useful (the web client's
    // channel: a message the program acted on), as a number that only grows
    // across connections; 0 when never.
    std::uint64_t markedUseful = 0;
    // Bytes it holds in the shared budget; only one that holds some is
    // closed to free memory.
    std::size_t held = 0;
    // The one that needs the room: never closed to make room for itself.
    bool needsRoom = false;
};

// Why room is needed, which decides who may be closed for it.
enum class RoomFor {
    Memory,        // a message that grows past the budget: only idle ones that hold some free it
    SmallHolding,  // heads, replies, reader buffers and small messages past the budget: any that hold
                   // some, idle ones first, then channels, the web client's last
    Connection,    // the connection limit: idle ones, then channels, the web client's last
    AcceptFailure  // descriptors or threads ran out: the same, down to a lone web client's channel
};

// The connection to close first: the longest idle among those waiting for a
// request or blocked writing, then the quietest channel, and the web client's
// channels last, the newest of them first (a flood of them comes after the
// page's own). The one of those that last sent a message the program acted on
// is never closed; for a newcomer, where none has, the oldest is kept too.
// nullopt when none may be closed; a connection whose handler is at work is
// never closed, nor the one that needs the room, nor for bytes one opened
// after it.
std::optional<std::size_t> chooseConnectionToClose(const std::vector<ConnectionState>& connections,
                                                   RoomFor reason);

// One connection as the table sees it; cut() may come from any thread.
class AdmittedConnection {
public:
    virtual ~AdmittedConnection() = default;
    virtual ConnectionState state() const = 0;
    virtual void cut() = 0;

private:
    friend class ConnectionTable;
    // Kept by the table under its lock.
    bool listed_ = false;
    bool cut_ = false;
    std::size_t charged_ = 0;
    std::list<AdmittedConnection*>::iterator where_;
};

struct AdmissionLimits {
    std::size_t connections = 2048;
    // Unfinished request heads and reply bytes not yet taken by their peers, together.
    std::size_t heldBytes = 128u << 20;
};

// The open connections, their count and the bytes they hold, and the closing
// of one of them when something runs out.
class ConnectionTable {
public:
    explicit ConnectionTable(AdmissionLimits limits = {}) : limit_(limits.connections), byteLimit_(limits.heldBytes) {}

    void add(AdmittedConnection* connection);
    // Called when the connection's thread ends, whether it was cut or not.
    void remove(AdmittedConnection* connection);

    // The connection now holds `now` bytes where it held `held`. Past the
    // budget others that hold bytes are closed until it holds again, or none
    // is left to close (SmallHolding); never this very one, which a newcomer
    // may be. A
    // closed connection's bytes stop counting at once: they are as good as
    // freed, and counting them would close more connections than needed.
    void charge(AdmittedConnection* connection, std::size_t& held, std::size_t now);

    // The same for bytes that may be refused: growth past the budget first
    // closes idle connections that hold bytes, and if that is not enough
    // nothing changes and the answer is false. A connection that then holds
    // no more than `alwaysFits` (a reader's buffer and a small message) is
    // never refused: others that hold bytes are closed for it as for a
    // newcomer's head, and where none may be, it gets through anyway.
    bool tryCharge(AdmittedConnection* connection, std::size_t& held, std::size_t now,
                   std::size_t alwaysFits);

    std::size_t byteLimit() const { return byteLimit_; }

    // Before a new connection is served: at the connection limit one is
    // closed, and its place counts as free at once, whenever its thread ends.
    // False when none may be closed: the newcomer is the one to turn away.
    bool makeRoom();

    // A descriptor or a thread could not be had with this many connections
    // alive: that is as many as fit from now on.
    void learnLimit();

    // Closes the connection chooseConnectionToClose picks; false when none.
    bool cutOne(RoomFor reason);

    // Out of descriptors or threads: one connection is closed, unless one
    // closed before still holds its own, which it gives back as its thread
    // ends. Retrying before then must not close another one each time.
    // False when no room is on its way.
    bool freeOne();

    std::size_t alive() const { return alive_; }

    // The next value of ConnectionState::markedUseful.
    std::uint64_t nextUsefulStamp() { return ++messageStamps_; }
    std::size_t heldBytes();

private:
    bool cutOneLocked(RoomFor reason, const AdmittedConnection* needsRoom = nullptr);
    // A connection that grows waits, briefly, while closed ones still hold
    // what would take it past the budget: their threads free it as they end.
    void waitForLeaving(std::unique_lock<std::mutex>& lock, const AdmittedConnection* connection);

    std::atomic<std::size_t> limit_;
    const std::size_t byteLimit_;
    std::size_t held_ = 0;  // under mutex_
    // What connections closed to make room held, until their threads end; under mutex_.
    std::size_t leaving_ = 0;
    std::condition_variable left_;
    // Connections whose thread still runs, cut ones included; of those, cut ones.
    std::atomic<std::size_t> alive_{0};
    std::atomic<std::size_t> cutAlive_{0};
    std::atomic<std::uint64_t> messageStamps_{0};
    std::mutex mutex_;
    std::list<AdmittedConnection*> connections_;
};

}  // namespace companion
