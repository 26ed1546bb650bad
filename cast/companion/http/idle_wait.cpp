#include "http/idle_wait.h"

#include "http/socket_platform.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace companion {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// How often the watch looks again when it has no bell to wake it.
constexpr int kLookAgainMs = 50;

}  // namespace

struct IdleWait::Bell {
    asio::io_context context;
    udp::socket socket{context};
};

IdleWait::IdleWait(Ready ready) : ready_(std::move(ready)), bell_(std::make_unique<Bell>()) {
    boost::system::error_code error;
    udp::socket& bell = bell_->socket;
    bell.open(udp::v4(), error);
    if (!error) bell.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    // Connected to itself: datagrams from anywhere else are not taken.
    if (!error) bell.connect(bell.local_endpoint(error), error);
    if (!error) bell.non_blocking(true, error);
    if (error) bell_.reset();
    thread_ = std::thread([this] { watch(); });
}

IdleWait::~IdleWait() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
}

void IdleWait::add(std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard lock(mutex_);
        waiters_.push_back(std::move(waiter));
    }
    wake();
}

void IdleWait::wake() {
    if (!bell_) return;
    const char ring = 0;
    boost::system::error_code ignored;
    // A full queue of rings already wakes the watch.
    bell_->socket.send(asio::buffer(&ring, 1), 0, ignored);
}

std::size_t IdleWait::waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void IdleWait::watch() {
    const std::size_t first = bell_ ? 1 : 0;
    std::vector<std::uintptr_t> sockets;
    std::vector<char> ready;
    while (true) {
        sockets.clear();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (bell_) sockets.push_back(static_cast<std::uintptr_t>(bell_->socket.native_handle()));
            for (const auto& waiter : waiters_)
                sockets.push_back(waiter->socket());
        }
        waitReadable(sockets, ready, bell_ ? -1 : kLookAgainMs);
        if (bell_ && ready[0]) {
            char rings[64];
            boost::system::error_code error;
            while (!error)
                bell_->socket.receive(asio::buffer(rings), 0, error);
        }
        std::vector<std::unique_ptr<Waiter>> going;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Waiters are only appended meanwhile: the first ones are those polled.
            const std::size_t polled = sockets.size() - first;
            for (std::size_t i = 0; i < waiters_.size(); ++i)
                if ((i < polled && ready[first + i]) || waiters_[i]->ended()) going.push_back(std::move(waiters_[i]));
            std::erase(waiters_, nullptr);
        }
        for (auto& waiter : going) {
            // One closed for room has nothing left to read: it goes here.
            if (waiter->ended()) {
                waiter.reset();
                continue;
            }
            ready_(std::move(waiter));
        }
    }
}

}  // namespace companion
