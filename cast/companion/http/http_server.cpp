#include "http/http_server.h"

#include "base/log.h"
#include "http/peer_owner.h"
#include "http/socket_stream.h"
#include "base/system.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace companion {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay.count() >= 1000 && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

// Which accept failures are worth waiting out rather than ending the service.
bool isTransientAcceptError(const boost::system::error_code& error) {
    namespace errc = boost::system::errc;
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::connection_aborted ||
           error == asio::error::connection_reset || error == asio::error::interrupted ||
           error == asio::error::try_again || error == errc::too_many_files_open_in_system ||
           error == asio::error::timed_out;
}

// Whatever escapes the serving of one connection ends that connection only.
void serveBehindBarrier(SocketStream& stream, const Handler& handler, const ServeOptions& options) {
    try {
        serveConnection(stream, handler, options);
    } catch (const std::exception& failure) {
        logLine("http: panic serving " + stream.remote() + ": " + failure.what());
    } catch (...) {
        logLine("http: panic serving " + stream.remote() + ": unknown failure");
    }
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
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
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
    namespace errc = boost::system::errc;
    std::chrono::milliseconds delay{0};
    auto backOff = [&](const std::string& text) {
        delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
        std::this_thread::sleep_for(delay);
    };
    while (true) {
        boost::system::error_code error;
        tcp::socket socket = impl_->acceptor->accept(error);
        if (error) {
            std::string text = networkErrorText(where, error);
            if (!isTransientAcceptError(error)) return text;
            // Out of descriptors: a connection makes room, but only for a
            // newcomer that is there. The system says so as soon as the last
            // descriptor is taken, whether anyone waits or not.
            if (error == asio::error::no_descriptors || error == errc::too_many_files_open_in_system) {
                if (error == asio::error::no_descriptors) connections.learnLimit();
                boost::system::error_code ignored;
                impl_->acceptor->wait(tcp::acceptor::wait_read, ignored);
            }
            connections.freeOne();
            backOff(text);
            continue;
        }
        // Another user's program is closed before a byte is read, and before
        // it can make room by closing anyone else.
        if (!admitPeer(socket)) {
            socket.close(error);
            continue;
        }
        if (!connections.makeRoom()) {
            // Every connection is at work or is the web client's: the newcomer is turned away.
            socket.close(error);
            continue;
        }
        try {
            auto stream = std::make_unique<SocketStream>(std::move(socket), connections);
            std::thread([stream = std::move(stream), shared]() mutable {
                serveBehindBarrier(*stream, shared->first, shared->second);
            }).detach();
        } catch (const std::exception& failure) {
            // The stream, with its socket, died with the lambda: that
            // connection is closed, and the longest-idle one makes room.
            connections.learnLimit();
            connections.freeOne();
            backOff(where + ": " + failure.what());
            continue;
        }
        delay = 0ms;
    }
}

}  // namespace companion
