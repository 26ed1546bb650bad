#include "http/socket_stream.h"

#include "http/socket_platform.h"

#include <boost/asio/write.hpp>

namespace companion {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::int64_t now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::string endpointText(const tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// How long one wait for room lasts before the cut flag is looked at again,
// where shutting a socket down does not wake a waiting thread.
constexpr int kCutCheckMs = 1000;

// How long a connection that was answered waits on its own thread for its
// next request before the wait is left to the server's idle watch.
constexpr int kNextRequestGraceMs = 20;

// The web client's messages are far smaller: with the reader's own buffer
// they get through a budget full of what cannot be closed.
constexpr std::size_t kMessageAlwaysFits = 128 * 1024;

}  // namespace

std::string networkErrorText(const std::string& what, const boost::system::error_code& error) {
    std::string message = error.message();
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
        !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z'))
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return what + ": " + message;
}

SocketStream::SocketStream(tcp::socket socket, ConnectionTable& table, std::function<void()> afterCut)
    : socket_(std::move(socket)),
      table_(table),
      afterCut_(std::move(afterCut)),
      handle_(static_cast<std::uintptr_t>(socket_.native_handle())),
      waitingSince_(now()),
      lastRead_(now()),
      lastWrite_(now()),
      openedAt_(now()) {
    boost::system::error_code ec;
    remote_ = endpointText(socket_.remote_endpoint(ec));
    addresses_ = "tcp " + endpointText(socket_.local_endpoint(ec)) + "->" + remote_;
    // A peer that does not read then pins little of the system's memory, not
    // the megabytes that automatic tuning grants, and its writer shows as
    // blocked soon enough to be closed for room.
    if (int bytes = connectionSendBuffer(); bytes > 0)
        socket_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
    table_.add(this);
}

SocketStream::~SocketStream() {
    table_.remove(this);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

std::string SocketStream::failureText(const std::string& op, const boost::system::error_code& error) const {
    if (cut_) return op + " " + addresses_ + ": connection closed by the helper to make room for other connections";
    if (error == asio::error::timed_out) return op + " " + addresses_ + ": i/o timeout";
    return networkErrorText(op + " " + addresses_ + ": " + op, error);
}

std::size_t SocketStream::readSome(char* data, std::size_t size, std::optional<std::string>& error) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
    if (cut_ && (ec || n == 0)) {
        error = failureText("read", ec);
        return 0;
    }
    if (ec == asio::error::eof) return 0;
    if (ec) {
        error = failureText("read", ec);
        return 0;
    }
    lastRead_.store(now(), std::memory_order_relaxed);
    return n;
}

std::optional<WriteFailure> SocketStream::write(std::string_view bytes, bool control) {
    // Control answers must not hang on a client that stopped reading.
    auto ec = writeAll(bytes, control ? std::optional(std::chrono::milliseconds(1000)) : std::nullopt);
    if (!ec) return std::nullopt;
    bool transient = !cut_ && (ec == asio::error::timed_out || ec == asio::error::connection_reset ||
                               ec == asio::error::connection_aborted);
    return WriteFailure{failureText("write", ec), transient};
}

boost::system::error_code SocketStream::writeAll(std::string_view bytes,
                                                 std::optional<std::chrono::milliseconds> limit) {
    // Non-blocking writes and waits for room in the send buffer: a peer that
    // does not read leaves this thread waiting, visibly, and a cut ends the wait.
    auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    boost::system::error_code error;
    socket_.non_blocking(true, error);
    while (!error && !bytes.empty()) {
        std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(n);
        if (n > 0) {
            lastWrite_.store(now(), std::memory_order_relaxed);
            writeBlocked_.store(false, std::memory_order_relaxed);
        }
        if (error != asio::error::would_block && error != asio::error::try_again) continue;
        error = {};
        int wait = kCutCheckMs;
        if (limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = asio::error::timed_out;
                break;
            }
            wait = std::min(wait, static_cast<int>(left.count()));
        }
        if (cut_) {
            error = asio::error::shut_down;
            break;
        }
        // Blocked until a write makes progress: a wait that ends without
        // any (a poll that wakes early, as wine's may) does not unblock it.
        writeBlocked_.store(true, std::memory_order_relaxed);
        waitWritable(static_cast<std::uintptr_t>(socket_.native_handle()), wait);
    }
    writeBlocked_.store(false, std::memory_order_relaxed);
    boost::system::error_code ignored;
    socket_.non_blocking(false, ignored);
    return error;
}

void SocketStream::markUseful() {
    markedUseful_.store(table_.nextUsefulStamp(), std::memory_order_relaxed);
}

bool SocketStream::hold(std::size_t bytes, std::uint64_t announced) {
    if (announced > table_.byteLimit()) return false;
    return table_.tryCharge(this, message_, bytes, kMessageAlwaysFits);
}

void SocketStream::setActivity(Activity activity) {
    if (activity == Activity::WaitingForRequest && activity_ != Activity::WaitingForRequest)
        waitingSince_.store(now(), std::memory_order_relaxed);
    activity_.store(activity, std::memory_order_relaxed);
}

void SocketStream::setBuffered(std::size_t bytes) {
    table_.charge(this, buffered_, bytes);
}

void SocketStream::setQueued(std::size_t bytes) {
    table_.charge(this, queued_, bytes);
}

ConnectionState SocketStream::state() const {
    ConnectionState state;
    state.activity = activity_.load(std::memory_order_relaxed);
    state.openedAt = openedAt_;
    state.markedUseful = markedUseful_.load(std::memory_order_relaxed);
    state.writeBlocked = writeBlocked_.load(std::memory_order_relaxed);
    if (state.writeBlocked)
        state.idleSince = lastWrite_.load(std::memory_order_relaxed);
    else if (state.activity == Activity::Channel || state.activity == Activity::KeptChannel)
        state.idleSince = lastRead_.load(std::memory_order_relaxed);
    else
        state.idleSince = waitingSince_.load(std::memory_order_relaxed);
    return state;
}

void SocketStream::cut() {
    cut_ = true;
    boost::system::error_code ignored;
    // In this order: a read that starts after the shutdown fails at once, and
    // one already waiting is woken.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    interruptSocket(static_cast<std::uintptr_t>(socket_.native_handle()));
    if (afterCut_) afterCut_();
}

bool SocketStream::nothingToRead() {
    // A client that keeps its connection for request after request sends
    // the next one at once: it keeps its thread rather than get a new one
    // each time.
    std::vector<char> ready;
    waitReadable({handle()}, ready, kNextRequestGraceMs);
    return !ready[0];
}

bool SocketStream::nothingYet() const {
    std::vector<char> ready;
    waitReadable({handle()}, ready, 0);
    return !ready[0];
}

}  // namespace companion
