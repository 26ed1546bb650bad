#pragma once

#include "control_message.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace companion {

class Desktop;
class HelperState;

// What remote input holds down on the PC, and which connection pressed each
// button or key. One per process, so that the record follows the desktop: a
// release through any connection clears it, a connection that ends releases
// only what it still holds, and the emergency stop can release everything.
class HeldInput {
public:
    using Owner = std::uint64_t;
    struct Item {
        bool key = false;
        std::uint32_t code = 0;  // a button's release flags, or a key's virtual-key code
        auto operator<=>(const Item&) const = default;
    };

    Owner newOwner() {
        std::lock_guard lock(mutex_);
        return nextOwner_++;
    }
    void pressed(Owner owner, Item item) {
        std::lock_guard lock(mutex_);
        held_[item] = owner;
    }
    void released(Item item) {
        std::lock_guard lock(mutex_);
        held_.erase(item);
    }
    // Forgets and returns what owner holds.
    std::vector<Item> takeHeldBy(Owner owner) {
        std::lock_guard lock(mutex_);
        std::vector<Item> items;
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second == owner) {
                items.push_back(it->first);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        return items;
    }
    // Forgets and returns what anyone holds.
    std::vector<Item> takeAll() {
        std::lock_guard lock(mutex_);
        std::vector<Item> items;
        for (const auto& entry : held_)
            items.push_back(entry.first);
        held_.clear();
        return items;
    }

private:
    std::mutex mutex_;
    std::map<Item, Owner> held_;
    Owner nextOwner_ = 1;
};

// Moves the cursor on the target monitor and performs the message's action.
// Never throws: any failure becomes one log line.
void handleRemoteInput(Desktop& desktop, HelperState& state, const ControlMessage& message, HeldInput& held,
                       HeldInput::Owner owner);

// Sends the cursor moves the desktop still holds back; a failure is logged as
// one inside handleRemoteInput is, since it is one of its moves that failed.
void flushRemoteInput(Desktop& desktop);

// Sends the release of each item, all of them even when one fails; returns
// the first failure's text for the caller to log in its own words.
[[nodiscard]] std::optional<std::string> releaseHeldInput(Desktop& desktop,
                                                          const std::vector<HeldInput::Item>& items);

}  // namespace companion
