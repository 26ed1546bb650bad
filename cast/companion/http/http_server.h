#pragma once

#include "http/admission.h"
#include "http/http_connection.h"

#include <memory>
#include <optional>
#include <string>

namespace companion {

// The listener on 127.0.0.1 and its accept loop; each connection is served on
// a thread of its own, behind a barrier that keeps whatever escapes from it
// inside that connection.
class HttpServer {
public:
    explicit HttpServer(AdmissionLimits limits = {});
    ~HttpServer();

    // Opens the listener (port 0: any free port). Returns the error text when
    // it cannot be opened.
    std::optional<std::string> listen(unsigned short port);
    unsigned short port() const;

    // Accepts connections until accepting fails for good; returns that
    // error's text. Transient failures (thread creation included) are logged
    // and retried after 5 ms, doubling up to 1 s. When connections, threads,
    // descriptors or the byte budget run out, the table closes an idle
    // connection to make room (admission.h); when none may be closed, the
    // newcomer is turned away at once.
    std::string serve(Handler handler, ServeOptions options = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace companion
