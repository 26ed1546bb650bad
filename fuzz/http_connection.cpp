// One whole connection of the helper service from raw bytes: the request
// reader, the router, /health, the WebSocket handshake and the control
// channel, over an in-memory stream that hands the bytes out in pieces of a
// size the first input byte chooses.
#include "control/control_channel.h"
#include "fake_desktop.h"
#include "fuzz_check.h"
#include "control/helper_service.h"
#include "control/helper_state.h"
#include "memory_stream.h"

#include <cstdint>
#include <string>
#include <string_view>

using namespace companion;

namespace {

// Every reply the server writes before a connection upgrades starts with a
// status line; what the reader consumed never runs far past a limit.
void checkOutput(const MemoryStream& stream, std::size_t inputSize) {
    const std::string& out = stream.output;
    if (!out.empty()) FUZZ_CHECK(out.rfind("HTTP/1.1 ", 0) == 0 || out.rfind("HTTP/1.0 ", 0) == 0);
    for (std::size_t at = out.find("\r\n\r\nHTTP/"); at != std::string::npos;
         at = out.find("\r\n\r\nHTTP/", at + 1))
        FUZZ_CHECK(out.compare(at + 4, 9, "HTTP/1.1 ") == 0 || out.compare(at + 4, 9, "HTTP/1.0 ") == 0);
    FUZZ_CHECK(stream.consumed() <= inputSize);
    FUZZ_CHECK(stream.mostBuffered <= kHeaderLimit + 64 * 1024);
    // Nothing stays counted as queued once the connection is done.
    FUZZ_CHECK(stream.queued == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    FakeDesktop desktop;
    desktop.list = twoMonitors();
    HelperState state;
    RemoteControl remote(desktop, state);
    ControlChannel channel{desktop, state, remote, "http://localhost:8085"};
    Router router;
    addHelperRoutes(router, channel);

    MemoryStream stream(input, piece);
    serveConnection(stream, [&](const Request& r) { return router.route(r); });
    checkOutput(stream, input.size());
    return 0;
}
