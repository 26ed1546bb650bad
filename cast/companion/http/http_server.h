#pragma once

#include "http/admission.h"
#include "http/http_connection.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace companion {

struct ServedSocket;

// The listener on 127.0.0.1 and its accept loop; each connection is served on
// a thread of its own while its peer has sent bytes, behind a barrier that
// keeps whatever escapes from it inside that connection. Connections that
// wait for a request are watched together by one thread.
class HttpServer {
public:
    explicit HttpServer(AdmissionLimits limits = {});
    ~HttpServer();

    // Opens the listener (port 0: any free port). Returns the error text when
    // it cannot be opened.
    std::optional<std::string> listen(unsigned short port);
    unsigned short port() const;

    // Accepts connections for the rest of the process's life. Accept
    // failures (thread creation included) are logged and retried after 5 ms,
    // doubling up to 1 s. When connections, threads, descriptors or the byte
    // budget run out, the table closes an idle connection to make room
    // (admission.h); when none may be closed, the newcomer is turned away at
    // once. Returns only when the listener itself is gone (the system no
    // longer has it listening), with the failure's text.
    std::string serve(Handler handler, ServeOptions options = {});

private:
    // A connection's own thread, retried while a closed connection's
    // thread is still giving its place back.
    void startConnection(std::unique_ptr<ServedSocket> served, const std::pair<Handler, ServeOptions>& shared,
                         const std::string& where);
    // The owner check of accepted sockets and the start of their threads.
    [[noreturn]] void admitChecked(const std::pair<Handler, ServeOptions>& shared, const std::string& where);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace companion
