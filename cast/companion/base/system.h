#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

// The command line in UTF-8, program name first. On Windows main() receives
// it in the ANSI code page, which cannot hold every character.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Console text is UTF-8; a failed write is ignored.
void writeStdout(std::string_view utf8);
void writeStderr(std::string_view utf8);

// Thread-safe localtime.
void localTime(std::time_t t, std::tm& out);

// Starts the user's default handler for the URL without waiting for it.
// Returns an error text when the launcher could not be started.
std::optional<std::string> openBrowser(const std::string& url);

// Process-wide setup done before anything else runs (e.g. ignoring SIGPIPE,
// raising the soft descriptor limit to the hard one so that the default soft
// limit does not decide how many clients fit).
void initProcess();

// Subscribes to interrupt and termination events and blocks until the first arrives.
void waitForStop();

// Ends the process at once with the given status, without running destructors.
[[noreturn]] void exitNow(int status);

// Waits until a socket in non-blocking mode can take more bytes, at most the
// given time.
void waitWritable(std::uintptr_t socket, int milliseconds);

// Wakes a thread blocked reading or waiting on the socket from another
// thread, after the socket has been shut down. Where a shutdown already
// does that, nothing is done.
void interruptSocket(std::uintptr_t socket);

// Whether a listening socket on 127.0.0.1:port is still listening: false
// only when the system surely closed it (an administrator's kill), not when
// it merely failed an accept.
bool stillListening(std::uintptr_t socket, unsigned short port);

// The send buffer each helper connection asks for, in bytes; 0 leaves the
// system's own. Replies are small, and a peer that does not read then pins
// little memory and shows as blocked soon.
int connectionSendBuffer();

// Whether the helper's listener sets SO_REUSEADDR: on POSIX it only allows a
// quick restart, on Windows it would let another program steal the port.
bool listenerReuseAddress();

}  // namespace companion
