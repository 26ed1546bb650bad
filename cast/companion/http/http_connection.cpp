#include "http/http_connection.h"

#include "base/text.h"

#include <algorithm>
#include <string>

namespace companion {

namespace {

constexpr std::size_t kReadPiece = 16 * 1024;
// What building a reply may hold, in heads of its request: the request's
// own copy, its decoded and cleaned path, the location, the reply head.
constexpr std::size_t kBuildingShare = 6;
// The status line, Content-Length and Connection of a reply head.
constexpr std::size_t kHeadSlack = 128;

}  // namespace

// Reads requests from a stream with bounded buffers.
class HttpConnection::Impl {
public:
    Impl(ConnectionStream& stream, const ServeOptions& options) : stream_(stream), options_(options) {}

    Turn serve(const Handler& handler, bool mayPause) {
        while (!takenOver_ && !closeAfterReply_) {
            stream_.setActivity(Activity::WaitingForRequest);
            if (mayPause && buffered() == 0 && stream_.nothingToRead()) {
                // The wait is the server's now: nothing of this one stays held.
                std::string().swap(buffer_);
                start_ = 0;
                stream_.setBuffered(0);
                return Turn::Idle;
            }
            ParsedHead head;
            bool waited = false;
            switch (readHead(head, waited)) {
                case Read::Ok:
                    break;
                case Read::Closed:
                    return Turn::Ended;
                case Read::Bad:
                    refuse(head.error);
                    return Turn::Ended;
            }
            releaseLargeBuffer();
            const Request& request = head.request;
            const BodyFraming& framing = head.framing;
            const bool hasBody = framing.chunked || framing.length > 0;
            auto expect = request.header("Expect");
            const bool expectsContinue = expect && valueHasToken(*expect, "100-continue");
            if (expect && !expect->empty() && !expectsContinue) {
                // An expectation nobody here can meet: refused, and the body
                // that may follow is never read.
                write(request, Reply{417, {}, "", true});
                return Turn::Ended;
            }
            // A client that waits for "100 Continue" gets its reply at once:
            // no handler reads a body, so none is asked for. Whether the body
            // follows the reply or not is the client's choice, so the
            // connection ends after it rather than guess.
            const bool awaitsContinue = hasBody && request.version >= 11 && expectsContinue;
            if (hasBody && !awaitsContinue) {
                Read drained = framing.chunked ? drainChunked() : drain(framing.length);
                if (drained == Read::Closed) return Turn::Ended;
                if (drained != Read::Ok) {
                    refuse(HeadError{400, ""});
                    return Turn::Ended;
                }
            }
            closeAfterHandler_ = awaitsContinue || request.version / 10 != 1;
            stream_.setActivity(answeredOne_ && !waited ? Activity::HandlingPipelined : Activity::Handling);
            answeredOne_ = true;
            // The request's own copy of its head counts for as long as it is
            // handled; until its reply is written, so does what building
            // that reply may take from it (a cleaned path, its location).
            requestBytes_ = head.consumed;
            stream_.setBuffered(buffer_.capacity() + kBuildingShare * head.consumed);
            respond(request, handler(request));
            requestBytes_ = 0;
            stream_.setBuffered(buffer_.capacity());
            if (closeAfterHandler_) closeAfterReply_ = true;
        }
        return Turn::Ended;
    }

private:
    enum class Read { Ok, Closed, Bad };

    void respond(const Request& request, Response response) {
        std::visit([&](auto& typed) { answer(request, typed); }, response);
    }

    void answer(const Request& request, Reply& reply) { write(request, reply); }

    void answer(const Request& request, StreamedReply& reply) {
        bool closing = false;
        std::string out = replyHead(request, reply.status, reply.headers, reply.size, reply.close, closing);
        bool failed = send(out, valueBytes(reply.headers));
        std::size_t sent = 0;
        for (bool more = request.method != "HEAD"; more && !failed;) {
            out.clear();
            more = reply.next(out);
            sent += out.size();
            failed = send(out, valueBytes(reply.headers));
        }
        // A piece writer that broke its word leaves framing that cannot be trusted.
        if (failed || closing || (request.method != "HEAD" && sent != reply.size)) closeAfterReply_ = true;
    }

    void answer(const Request&, Refusal& refusal) { refuse(HeadError{refusal.status, ""}); }

    void answer(const Request&, Takeover& takeover) {
        takenOver_ = true;
        stream_.setActivity(takeover.keepLongest ? Activity::KeptChannel : Activity::Channel);
        takeover.run(TakenConnection{stream_, stream_, start_ < buffer_.size()});
    }

    void write(const Request& request, const Reply& reply) {
        bool closing = false;
        std::string out = replyHead(request, reply.status, reply.headers, reply.body.size(), reply.close, closing);
        if (request.method != "HEAD") {
            out.reserve(out.size() + reply.body.size());
            out += reply.body;
        }
        if (send(out, reply.body.size() + valueBytes(reply.headers)) || closing) closeAfterReply_ = true;
    }

    // The status line and headers; the connection's fate goes to `closing`.
    std::string replyHead(const Request& request, int status, const Headers& headers, std::size_t length,
                          bool close, bool& closing) const {
        closing = close || closeAfterHandler_ || !keepsAlive(request);
        for (const auto& [name, value] : headers)
            if (equalFoldAscii(name, "Connection") && valueHasToken(value, "close")) closing = true;
        std::string out;
        // Sized once: a header as long as a head must not cost twice that.
        out.reserve(kHeadSlack + valueBytes(headers) + 4 * headers.size());
        out += request.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        out += std::to_string(status);
        out += ' ';
        out += statusText(status);
        out += "\r\n";
        // Framing and the connection's fate are this writer's to say, once.
        for (const auto& [name, value] : headers) {
            if (equalFoldAscii(name, "Connection") || equalFoldAscii(name, "Content-Length")) continue;
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "Content-Length: " + std::to_string(length) + "\r\n";
        if (request.version >= 11 && closing) out += "Connection: close\r\n";
        if (request.version < 11 && !closing) out += "Connection: keep-alive\r\n";
        out += "\r\n";
        return out;
    }

    static std::size_t valueBytes(const Headers& headers) {
        std::size_t bytes = 0;
        for (const auto& [name, value] : headers)
            bytes += name.size() + value.size();
        return bytes;
    }

    void refuse(const HeadError& error) {
        send(errorReply(error), 0);
        closeAfterReply_ = true;
    }

    // Writes bytes that the connection holds until the peer has taken them;
    // alongside, `held` more bytes that the caller holds for as long.
    bool send(const std::string& bytes, std::size_t held) {
        // The reply is built: it counts from here, as it is.
        stream_.setBuffered(buffer_.capacity() + requestBytes_);
        // Capacity, not size: what the allocator holds for the reply.
        stream_.setQueued(bytes.capacity() + held);
        bool failed = stream_.write(bytes, false).has_value();
        stream_.setQueued(0);
        return failed;
    }

    std::size_t buffered() const { return buffer_.size() - start_; }

    // Reads more bytes, at most `most`; false at the end of the stream.
    bool readMore(std::size_t most) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        std::size_t old = buffer_.size();
        // Grown by hand so that a full header block costs the limit, not
        // twice the limit as geometric growth would.
        if (old + most > buffer_.capacity()) {
            buffer_.reserve(std::max(old + most,
                                     std::min(2 * buffer_.capacity(), options_.headerLimit + kReadPiece)));
            stream_.setBuffered(buffer_.capacity());
        }
        buffer_.resize(old + most);
        std::optional<std::string> error;
        std::size_t n = stream_.readSome(buffer_.data() + old, most, error);
        buffer_.resize(old + n);
        return n > 0;
    }

    // A buffer that grew for a large head is given back once that head is read.
    void releaseLargeBuffer() {
        if (buffer_.capacity() <= 2 * kReadPiece) return;
        std::string rest(buffer_, start_);
        rest.shrink_to_fit();
        buffer_.swap(rest);
        start_ = 0;
        stream_.setBuffered(buffer_.capacity());
    }

    // `waited` tells whether any of the head had to be read from the peer,
    // rather than being here already.
    Read readHead(ParsedHead& head, bool& waited) {
        const std::size_t limit = options_.headerLimit;
        std::size_t scanned = 0;
        while (true) {
            head = parseRequestHead(std::string_view(buffer_).substr(start_), limit, scanned);
            start_ += head.consumed;
            if (head.outcome == ParsedHead::Outcome::Complete) return Read::Ok;
            if (head.outcome == ParsedHead::Outcome::Error) return Read::Bad;
            scanned = head.scanned;
            waited = true;
            if (!readMore(std::min(kReadPiece, limit - buffered()))) return Read::Closed;
        }
    }

    // Drops count bytes of body.
    Read drain(std::uint64_t count) {
        while (count > 0) {
            if (buffered() == 0 && !readMore(kReadPiece)) return Read::Closed;
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffered()));
            start_ += n;
            count -= n;
        }
        return Read::Ok;
    }

    Read drainChunked() {
        ChunkedDecoder decoder;
        while (true) {
            if (buffered() == 0 && !readMore(kReadPiece)) return Read::Closed;
            start_ += decoder.feed(std::string_view(buffer_).substr(start_));
            if (decoder.done()) return Read::Ok;
            if (decoder.failed()) return Read::Bad;
        }
    }

    ConnectionStream& stream_;
    const ServeOptions options_;
    // Received bytes not yet consumed are buffer_[start_, end).
    std::string buffer_;
    std::size_t start_ = 0;
    // The head of the request being handled, in bytes.
    std::size_t requestBytes_ = 0;
    bool answeredOne_ = false;
    bool takenOver_ = false;
    bool closeAfterHandler_ = false;
    bool closeAfterReply_ = false;
};

HttpConnection::HttpConnection(ConnectionStream& stream, const ServeOptions& options)
    : impl_(std::make_unique<Impl>(stream, options)) {}

HttpConnection::~HttpConnection() = default;

HttpConnection::Turn HttpConnection::serve(const Handler& handler) {
    return impl_->serve(handler, true);
}

std::string errorReply(const HeadError& error) {
    std::string status = std::to_string(error.status) + " " + std::string(statusText(error.status));
    // The transfer coding is not echoed: it is the peer's text.
    std::string body = error.status == 501 ? "Unsupported transfer encoding" : status;
    if (!error.detail.empty() && error.status != 501) body += ": " + error.detail;
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

void serveConnection(ConnectionStream& stream, const Handler& handler, const ServeOptions& options) {
    HttpConnection::Impl(stream, options).serve(handler, false);
}

}  // namespace companion
