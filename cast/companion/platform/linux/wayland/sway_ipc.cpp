#include "platform/linux/wayland/sway_ipc.h"

#include "base/json.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace companion {

namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kSubscribe = 2;
constexpr std::uint32_t kBindingEvent = 0x80000005;
// Sway's answers are small; anything larger is not Sway talking.
constexpr std::uint32_t kMaxPayload = 1 << 20;
constexpr int kAnswerTimeoutMs = 2000;

struct Message {
    std::uint32_t type = 0;
    std::string payload;
};

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

Socket connectTo(const std::string& path, bool timeouts) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return Socket{};
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return Socket{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (timeouts) {
        // A Sway that hangs costs one bounded wait, never a stuck caller.
        timeval limit{kAnswerTimeoutMs / 1000, (kAnswerTimeoutMs % 1000) * 1000};
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket{};
    return socket;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send(int fd, std::uint32_t type, std::string_view payload) {
    std::string message(kMagic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message.append(reinterpret_cast<const char*>(&type), sizeof type);
    message.append(payload);
    return writeAll(fd, message.data(), message.size());
}

std::optional<Message> receive(int fd) {
    char head[14];
    if (!readAll(fd, head, sizeof head) || std::string_view(head, 6) != kMagic) return std::nullopt;
    std::uint32_t length = 0;
    Message message;
    std::memcpy(&length, head + 6, sizeof length);
    std::memcpy(&message.type, head + 10, sizeof message.type);
    if (length > kMaxPayload) return std::nullopt;
    message.payload.resize(length);
    if (!readAll(fd, message.payload.data(), length)) return std::nullopt;
    return message;
}

// Reads what this program needs from Sway's answers: the first "success"
// flag inside a reply, and the command of a binding event.
class SwayAnswer final : public JsonHandler {
public:
    std::optional<bool> success;
    std::string command;
    std::string error;

    bool null() override { return done(); }
    bool boolean(bool value) override {
        if (key_ == "success" && !success) success = value;
        return done();
    }
    bool number(double) override { return done(); }
    bool string(std::string_view value) override {
        if (key_ == "command" && inBinding_ && depth_ == 2) command = value;
        if (key_ == "error" && error.empty()) error = value;
        return done();
    }
    bool key(std::string_view name) override {
        key_ = name;
        return true;
    }
    bool startObject() override {
        if (depth_ == 1 && key_ == "binding") inBinding_ = true;
        ++depth_;
        key_.clear();
        return true;
    }
    bool endObject() override {
        if (--depth_ == 1) inBinding_ = false;
        return true;
    }
    bool startArray() override {
        ++depth_;
        key_.clear();
        return true;
    }
    bool endArray() override {
        --depth_;
        return true;
    }

private:
    bool done() {
        key_.clear();
        return true;
    }
    std::string key_;
    int depth_ = 0;
    bool inBinding_ = false;
};

SwayAnswer readAnswer(const std::string& payload) {
    SwayAnswer answer;
    readJson(payload, answer, JsonReadRules{});
    return answer;
}

}  // namespace

struct SwayStopBinding::Impl {
    std::string path;
    std::string command;  // the binding's own "nop" command, naming this process
    std::function<void()> pressed;
    std::mutex mutex;
    Socket commands;
    bool added = false;

    // One command over the kept connection, opened again when it broke.
    std::string run(const std::string& text) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!commands.valid()) commands = connectTo(path, true);
            if (!commands.valid()) return "Sway's IPC socket does not answer";
            std::optional<Message> reply;
            if (send(commands.fd(), kRunCommand, text)) reply = receive(commands.fd());
            if (reply && reply->type == kRunCommand) {
                SwayAnswer answer = readAnswer(reply->payload);
                if (answer.success.value_or(false)) return {};
                return answer.error.empty() ? "Sway refused the command" : "Sway: " + answer.error;
            }
            commands = Socket{};
        }
        return "Sway's IPC socket does not answer";
    }

    void watch(Socket events) {
        while (std::optional<Message> event = receive(events.fd())) {
            if (event->type != kBindingEvent || readAnswer(event->payload).command != command) continue;
            // Pressed once is enough: the keys are the user's again.
            remove();
            pressed();
        }
    }

    std::string add() {
        std::lock_guard lock(mutex);
        if (added) return {};
        std::string failure = run("bindsym --no-repeat " + std::string(kKeys) + " " + command);
        added = failure.empty();
        return failure;
    }

    void remove() {
        std::lock_guard lock(mutex);
        if (!std::exchange(added, false)) return;
        run("unbindsym --no-repeat " + std::string(kKeys));
    }
};

std::unique_ptr<SwayStopBinding> SwayStopBinding::open(const std::string& socketPath,
                                                       std::function<void()> pressed) {
    Socket events = connectTo(socketPath, true);
    if (!events.valid()) return nullptr;
    std::optional<Message> reply;
    if (send(events.fd(), kSubscribe, R"(["binding"])")) reply = receive(events.fd());
    if (!reply || reply->type != kSubscribe || !readAnswer(reply->payload).success.value_or(false))
        return nullptr;
    // Events come when they come: the watch waits without a limit.
    timeval forever{0, 0};
    ::setsockopt(events.fd(), SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);

    auto impl = std::make_unique<Impl>();
    impl->path = socketPath;
    impl->command = "nop ziredo-vuvo-durevuruz-stop-" + std::to_string(::getpid());
    impl->pressed = std::move(pressed);
    // The watch lives as long as the process, like the binding object.
    Impl* raw = impl.get();
    std::thread([raw, socket = std::move(events)]() mutable { raw->watch(std::move(socket)); }).detach();
    return std::unique_ptr<SwayStopBinding>(new SwayStopBinding(std::move(impl)));
}

SwayStopBinding::SwayStopBinding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The watch thread still reads through the implementation.
SwayStopBinding::~SwayStopBinding() {
    (void)impl_.release();
}

std::string SwayStopBinding::add() {
    return impl_->add();
}

void SwayStopBinding::remove() {
    impl_->remove();
}

}  // namespace companion
