#pragma once

// Everything a platform provides, each hook once. A platform is one folder
// under platform/ that defines all of these, and one source list in
// CMakeLists.txt; nothing else in the program knows which platform it runs on.
// Besides these, the HTTP layer's socket hooks (waitWritable, interruptSocket,
// stillListening, connectionSendBuffer, listenerReuseAddress) are declared
// beside the code that uses them, in http/socket_platform.h.
//
// The types named here belong to the layers that use them; this header only
// names them, so that it sits below every layer.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

class Desktop;
class EscapeKeyEvents;
struct ConnectionEnds;
struct PeerLookup;

// Process and console.

// The command line in UTF-8, program name first. On Windows main() receives
// it in the ANSI code page, which cannot hold every character.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Console text is UTF-8; a failed write is ignored.
void writeStdout(std::string_view utf8);
void writeStderr(std::string_view utf8);

// Thread-safe localtime.
void localTime(std::time_t t, std::tm& out);

// Process-wide setup done before anything else runs (e.g. ignoring SIGPIPE,
// raising the soft descriptor limit to the hard one so that the default soft
// limit does not decide how many clients fit).
void initProcess();

// Subscribes to interrupt and termination events and blocks until the first arrives.
void waitForStop();

// Ends the process at once with the given status, without running destructors.
[[noreturn]] void exitNow(int status);

// The browser.

// Starts the user's default handler for the URL without waiting for it.
// Returns an error text when the launcher could not be started.
std::optional<std::string> openBrowser(const std::string& url);

// Files.

// The content of the file at path (UTF-8), only when it is a regular file
// owned by this user, not a link of any kind, and at most maxBytes long;
// nothing otherwise. Opening never waits (a FIFO in its place is no file).
// A file that somebody else may have planted is not to be trusted.
std::optional<std::string> readOwnFile(const std::string& path, std::size_t maxBytes);

// Puts bytes at path: written to a new file of this user's in the same folder
// (mode 0644 less the umask), then renamed over path. Whatever was at path, a
// link or another user's file, is replaced, never written through. False on
// any failure; path is then left as it was.
bool replaceOwnFile(const std::string& path, std::string_view bytes);

// The probe client.

// One GET of url with the probe's client settings: a fresh client, HTTP/1.1,
// TLS 1.2-1.3 without certificate checks, no proxy, no cookies, redirects for
// 301/302/303/307/308 with a Location (ten requests at most), the body of the
// final response never read. Returns that response's status, or nullopt when
// the request failed. The limit is passed on to the client; the caller keeps
// the overall deadline, since a client may overrun it.
std::optional<int> fetchStatus(const std::string& url, std::chrono::milliseconds limit);

// The desktop (desktop/desktop.h).

// The real desktop of the platform the program was built for.
std::unique_ptr<Desktop> makeSystemDesktop();

// The keyboard watch (control/keyboard_watch.h).

// The platform's watch of the Escape key: runs on the calling thread for the
// rest of the process.
void watchEscapeKey(EscapeKeyEvents& events);

// The program is ending: the watch lets go of the keyboard, so that the last
// releases it sends need nothing more of this process. Any thread.
void stopWatchingEscapeKey();

// The peer-owner source (http/peer_owner.h).

// The owners of the program at the peer's end of a loopback connection and
// of this program.
PeerLookup connectionOwners(const ConnectionEnds& ends);

}  // namespace companion
