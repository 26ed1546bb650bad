#pragma once

#include "http/admission.h"
#include "http/http_connection.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace companion {

// One accepted socket, served on its own thread with blocking reads. Writes
// wait for room without a limit, except control answers (1 s), and end at
// once when the table cuts the connection.
class SocketStream final : public ConnectionStream, public AdmittedConnection {
public:
    // `afterCut`, when given, runs after every cut, from the cutting thread
    // and under the table's lock: it must be quick and take no lock.
    SocketStream(boost::asio::ip::tcp::socket socket, ConnectionTable& table, std::function<void()> afterCut = {});
    ~SocketStream() override;

    std::size_t readSome(char* data, std::size_t size, std::optional<std::string>& error) override;
    std::optional<WriteFailure> write(std::string_view bytes, bool control) override;

    bool hold(std::size_t bytes, std::uint64_t announced) override;
    void markUseful() override;

    void setActivity(Activity activity) override;
    void setBuffered(std::size_t bytes) override;
    void setQueued(std::size_t bytes) override;

    // Waits a little for the next request first.
    bool nothingToRead() override;
    // The same without waiting.
    bool nothingYet() const;

    ConnectionState state() const override;
    // Ends the connection from another thread: its blocked read or write returns.
    void cut() override;
    bool wasCut() const { return cut_; }
    std::uintptr_t handle() const { return handle_; }

    // "127.0.0.1:PORT" of the peer.
    std::string remote() const { return remote_; }

private:
    boost::system::error_code writeAll(std::string_view bytes, std::optional<std::chrono::milliseconds> limit);
    std::string failureText(const std::string& op, const boost::system::error_code& error) const;

    boost::asio::ip::tcp::socket socket_;
    ConnectionTable& table_;
    const std::function<void()> afterCut_;
    std::uintptr_t handle_;
    std::string addresses_;  // "tcp LOCAL->REMOTE", for error texts
    std::string remote_;
    std::atomic<bool> cut_{false};
    std::atomic<Activity> activity_{Activity::WaitingForRequest};
    std::atomic<bool> writeBlocked_{false};
    std::atomic<std::int64_t> waitingSince_;
    std::atomic<std::int64_t> lastRead_;
    std::atomic<std::int64_t> lastWrite_;
    const std::int64_t openedAt_;
    std::atomic<std::uint64_t> markedUseful_{0};
    // Bytes charged to the table, changed only under its lock.
    std::size_t buffered_ = 0;
    std::size_t queued_ = 0;
    std::size_t message_ = 0;
};

// An error as "op: message", lower-case like the network layer's other messages.
std::string networkErrorText(const std::string& what, const boost::system::error_code& error);

}  // namespace companion
