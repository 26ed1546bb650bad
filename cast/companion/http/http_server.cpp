#include "http/http_server.h"

#include "base/log.h"
#include "http/idle_wait.h"
#include "http/peer_owner.h"
#include "http/socket_stream.h"
#include "http/socket_platform.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <chrono>
#include <exception>
#include <thread>

namespace companion {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connections the system may hold before they are accepted. A connection
// waits behind all of them, and a flood keeps the queue full: where
// accepting and checking are slow (wine), a long queue is a long wait for
// everyone. Short is enough for real use, where a page opens a few.
constexpr int kListenBacklog = 128;

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay.count() >= 1000 && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

// A blocking accept that says "try again" (wine's at its descriptor limit)
// is out of descriptors too, with a newcomer waiting.
bool ranOutOfDescriptors(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == asio::error::no_descriptors || error == errc::too_many_files_open_in_system ||
           error == asio::error::try_again || error == asio::error::would_block;
}

// Accept failures that mean descriptors, threads or memory ran out: a
// connection is closed to make room before the next try. Any other failure
// is only waited out; none ends the service.
bool isResourceAcceptError(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == errc::too_many_files_open_in_system ||
           ranOutOfDescriptors(error);
}

// A failure in a row waits 5 ms, then twice as long as the one before, up to 1 s.
void backOff(std::chrono::milliseconds& delay, const std::string& text) {
    using namespace std::chrono_literals;
    delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
    logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
    std::this_thread::sleep_for(delay);
}

// Accepted sockets wait here for their owner check, which runs on a thread of
// its own: a slow check (a host table of many thousand rows) then never
// holds up accepting, and one look at the table answers every socket that
// was accepted before it began, however many arrived meanwhile.
class OwnerChecks {
public:
    struct Accepted {
        tcp::socket socket;
        std::chrono::steady_clock::time_point acceptedAt;
    };

    // Sockets are descriptors too, so the queue is bounded. While it is
    // full, a newcomer whose peer has already left (a flood that connects
    // and closes at once) is closed here, as its check would close it,
    // without a word, and accepting goes on: while the accepter waits, the
    // system's short listen queue overflows and drops this user's connection
    // attempts, which then wait a second or more to try again. It waits only
    // with a newcomer still held.
    void push(Accepted accepted) {
        std::unique_lock lock(mutex_);
        if (queue_.size() >= kMaxWaiting) {
            lock.unlock();
            if (peerHasLeft(static_cast<std::uintptr_t>(accepted.socket.native_handle()))) {
                boost::system::error_code ignored;
                accepted.socket.close(ignored);
                return;
            }
            lock.lock();
        }
        roomLeft_.wait(lock, [&] { return queue_.size() < kMaxWaiting; });
        queue_.push_back(std::move(accepted));
        waiting_.notify_one();
    }

    std::vector<Accepted> takeAll() {
        std::unique_lock lock(mutex_);
        waiting_.wait(lock, [&] { return !queue_.empty(); });
        std::vector<Accepted> batch;
        batch.swap(queue_);
        roomLeft_.notify_all();
        return batch;
    }

private:
    static constexpr std::size_t kMaxWaiting = 1024;
    std::mutex mutex_;
    std::condition_variable waiting_;
    std::condition_variable roomLeft_;
    std::vector<Accepted> queue_;
};

}  // namespace

// An admitted connection and where its requests stand: served on a thread of
// its own while its peer has sent bytes, and left to the idle watch while it
// waits for the next request.
struct ServedSocket final : IdleWait::Waiter {
    ServedSocket(tcp::socket socket, ConnectionTable& table, IdleWait& idle, const ServeOptions& options)
        : stream(std::move(socket), table, [&idle] { idle.wake(); }), http(stream, options) {}

    std::uintptr_t socket() const override { return stream.handle(); }
    bool ended() const override { return stream.wasCut(); }

    SocketStream stream;
    HttpConnection http;
};

namespace {

// Serves what the peer sent until the connection ends or waits idle again.
// Whatever escapes the serving of one connection ends that connection only.
bool serveTurn(ServedSocket& served, const Handler& handler) {
    try {
        return served.http.serve(handler) == HttpConnection::Turn::Idle;
    } catch (const std::exception& failure) {
        logLine("http: panic serving " + served.stream.remote() + ": " + failure.what());
    } catch (...) {
        logLine("http: panic serving " + served.stream.remote() + ": unknown failure");
    }
    return false;
}

}  // namespace

struct HttpServer::Impl {
    explicit Impl(AdmissionLimits limits) : connections(limits) {}
    // Owns every socket; connections use blocking calls on their own threads,
    // so nothing ever runs it.
    asio::io_context context;
    std::optional<tcp::acceptor> acceptor;
    // Never destroyed while a connection thread may still use it: the server
    // lives until the process ends.
    ConnectionTable connections;
    OwnerChecks checks;
    // After the table: its waiters leave the table as they go.
    std::optional<IdleWait> idle;
};

HttpServer::HttpServer(AdmissionLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::listen(unsigned short port) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code error;
    tcp::acceptor acceptor(impl_->context);
    std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
    if (acceptor.open(endpoint.protocol(), error); error) return networkErrorText(where + ": socket", error);
    if (listenerReuseAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (acceptor.bind(endpoint, error); error) return networkErrorText(where + ": bind", error);
    if (acceptor.listen(kListenBacklog, error); error)
        return networkErrorText(where + ": listen", error);
    impl_->acceptor.emplace(std::move(acceptor));
    return std::nullopt;
}

unsigned short HttpServer::port() const {
    boost::system::error_code error;
    return impl_->acceptor ? impl_->acceptor->local_endpoint(error).port() : 0;
}

std::string HttpServer::serve(Handler handler, ServeOptions options) {
    using namespace std::chrono_literals;
    ConnectionTable& connections = impl_->connections;
    // Shared by every connection thread; lives as long as the server.
    auto shared = std::make_shared<const std::pair<Handler, ServeOptions>>(std::move(handler), std::move(options));
    const std::string where = "accept tcp 127.0.0.1:" + std::to_string(port());
    impl_->idle.emplace([this, shared, where](std::unique_ptr<IdleWait::Waiter> waiter) {
        // Only connections of this server wait there.
        startConnection(std::unique_ptr<ServedSocket>(static_cast<ServedSocket*>(waiter.release())), *shared, where);
    });
    std::thread([this, shared, where] { admitChecked(*shared, where); }).detach();
    namespace errc = boost::system::errc;
    std::chrono::milliseconds delay{0};
    while (true) {
        boost::system::error_code error;
        tcp::socket socket = impl_->acceptor->accept(error);
        if (error) {
            std::string text = networkErrorText(where, error);
            if (isResourceAcceptError(error)) {
                // Out of descriptors: a connection makes room, but only for a
                // newcomer that is there. The system says so as soon as the
                // last descriptor is taken, whether anyone waits or not.
                if (ranOutOfDescriptors(error)) {
                    if (error != errc::too_many_files_open_in_system) connections.learnLimit();
                    boost::system::error_code ignored;
                    impl_->acceptor->wait(tcp::acceptor::wait_read, ignored);
                }
                connections.freeOne();
            } else if (!stillListening(static_cast<std::uintptr_t>(impl_->acceptor->native_handle()), port())) {
                // A listener the system closed (a socket killed by an
                // administrator) accepts nobody again: waiting it out would
                // only repeat this line.
                return text;
            }
            backOff(delay, text);
            continue;
        }
        delay = 0ms;
        impl_->checks.push({std::move(socket), std::chrono::steady_clock::now()});
    }
}

// Out of threads: a connection closed to make room gives its thread back
// only as that thread ends, so the newcomer waits for it rather than being
// dropped unanswered; it is closed only when no room is on its way.
void HttpServer::startConnection(std::unique_ptr<ServedSocket> served, const std::pair<Handler, ServeOptions>& shared,
                                 const std::string& where) {
    constexpr int kTries = 8;
    std::chrono::milliseconds delay{0};
    for (int tries = 1;; ++tries) {
        try {
            // The thread owns the connection once it runs; until then this does.
            std::thread([this, raw = served.get(), &shared] {
                std::unique_ptr<ServedSocket> owned(raw);
                if (serveTurn(*owned, shared.first)) impl_->idle->add(std::move(owned));
            }).detach();
            served.release();
            return;
        } catch (const std::exception& failure) {
            impl_->connections.learnLimit();
            const bool roomComing = impl_->connections.freeOne();
            backOff(delay, where + ": " + failure.what());
            if (!roomComing || tries == kTries) return;
        }
    }
}

void HttpServer::admitChecked(const std::pair<Handler, ServeOptions>& shared, const std::string& where) {
    using namespace std::chrono_literals;
    ConnectionTable& connections = impl_->connections;
    std::chrono::milliseconds delay{0};
    while (true) {
        for (auto& [socket, acceptedAt] : impl_->checks.takeAll()) {
            boost::system::error_code ignored;
            // Another user's program is closed before a byte is read, and
            // before it can make room by closing anyone else.
            if (!admitPeer(socket, acceptedAt)) {
                socket.close(ignored);
                continue;
            }
            if (!connections.makeRoom()) {
                // Every connection is at work or is the web client's: the newcomer is turned away.
                socket.close(ignored);
                continue;
            }
            try {
                auto served = std::make_unique<ServedSocket>(std::move(socket), connections, *impl_->idle, shared.second);
                // Most peers send their request at once; one that has not
                // yet waits without a thread.
                if (served->stream.nothingYet())
                    impl_->idle->add(std::move(served));
                else
                    startConnection(std::move(served), shared, where);
            } catch (const std::exception& failure) {
                // Not even the stream could be had: that newcomer is closed.
                connections.learnLimit();
                connections.freeOne();
                backOff(delay, where + ": " + failure.what());
                continue;
            }
            delay = 0ms;
        }
    }
}

}  // namespace companion
