#pragma once

#include <string_view>
#include <vector>

namespace demo {

// One file of the demo web client, compiled into the binary.
struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view contentType;
    std::string_view data;
};

const std::vector<Asset>& assets();

}  // namespace demo
