#pragma once

#include "http/http_connection.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace companion {

// Routes are exact paths; neither method nor host takes part. Requests that
// reach no route get the HTTP server's own replies.
class Router {
public:
    void handle(std::string path, Handler handler);
    Response route(const Request& request) const;

private:
    std::map<std::string, Handler, std::less<>> routes_;
};

// The path as the router sees it: "." and ".." resolved, doubled slashes
// collapsed, a trailing slash kept.
std::string cleanPath(std::string_view path);

// A path for a Location header: letters, digits and the characters that may
// stand in a path stay, every other byte becomes %XX.
std::string escapePath(std::string_view path);

// The HTTP server's own replies. A 301 sends at most about six times its
// location (the location in its header, and escaped once more in the body)
// but holds only the location and its header: the body goes out in pieces.
Reply notFound();
Response movedPermanently(const Request& request, std::string location);

}  // namespace companion
