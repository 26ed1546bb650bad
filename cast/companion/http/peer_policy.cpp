/*
 * Decides whether an accepted connection is served, by comparing the owners of its two ends.
 * PeerGate::admit obtains a lookup, decidePeer turns it into a verdict, and RefusalLog tallies
 * refusals so that a burst costs at most one tally line a second. Nothing here takes a lock, so
 * one gate's calls must not overlap.
 */
#include "http/peer_policy.h"

#include <utility>

namespace companion {

PeerLookup peerAlive(ConnectionOwners owners) {
    PeerLookup lookup;
    lookup.seen = PeerLookup::Seen::alive;
    lookup.owners = std::move(owners);
    return lookup;
}

PeerLookup peerGone() {
    PeerLookup lookup;
    lookup.seen = PeerLookup::Seen::gone;
    return lookup;
}

PeerLookup peerUnreadable(std::string why) {
    PeerLookup lookup;
    lookup.why = std::move(why);
    return lookup;
}

PeerVerdict decidePeer(const PeerLookup& lookup) {
    if (lookup.seen == PeerLookup::Seen::gone) return PeerVerdict::gone;
    if (lookup.seen != PeerLookup::Seen::alive) return PeerVerdict::unknownOwner;
    const ProgramOwner& peer = lookup.owners.peer;
    const ProgramOwner& self = lookup.owners.self;
    // Tested before the comparison, or two unread owners would match as equal empty names.
    if (peer.user.empty() || self.user.empty()) return PeerVerdict::unknownOwner;
    if (peer.superuser) return PeerVerdict::serve;
    // The same user in another session is refused as well.
    if (peer.user != self.user || peer.session != self.session) return PeerVerdict::otherUser;
    return PeerVerdict::serve;
}

std::optional<std::string> RefusalLog::refused(PeerVerdict verdict) {
    if (verdict == PeerVerdict::unknownOwner)
        ++unknown_;
    else if (verdict == PeerVerdict::otherUser)
        ++otherUser_;
    return due();
}

std::optional<std::string> RefusalLog::due() {
    if (otherUser_ + unknown_ == 0) return std::nullopt;
    auto now = clock_();
    // The first refusal is logged at once. Two more within that second are only counted, and go
    // out together with the first call after it.
    if (lastLine_ && now - *lastLine_ < std::chrono::seconds(1)) return std::nullopt;
    lastLine_ = now;
    return take();
}

std::optional<std::string> RefusalLog::take() {
    std::string line = "http: refused ";
    if (otherUser_ != 0)
        line += std::to_string(otherUser_) + " connection(s) made by another user's programs";
    if (otherUser_ != 0 && unknown_ != 0)
        line += " and " + std::to_string(unknown_);
    else if (unknown_ != 0)
        line += std::to_string(unknown_) + " connection(s)";
    if (unknown_ != 0) line += " whose owner could not be read";
    otherUser_ = 0;
    unknown_ = 0;
    return line;
}

bool PeerGate::admit(const std::optional<ConnectionEnds>& ends, const std::function<bool()>& peerHasLeft) {
    PeerLookup lookup = ends ? lookup_(*ends) : peerGone();
    PeerVerdict verdict = decidePeer(lookup);
    // A peer that left during the lookup may be why no owner was found. It is still not served,
    // but is neither counted nor logged.
    if (verdict == PeerVerdict::unknownOwner && peerHasLeft && peerHasLeft()) verdict = PeerVerdict::gone;
    bool counted = verdict == PeerVerdict::otherUser || verdict == PeerVerdict::unknownOwner;
    // Why no owner can be read is told once, with the first refusal it causes.
    if (verdict == PeerVerdict::unknownOwner && !lookup.why.empty() && !toldWhy_) {
        toldWhy_ = true;
        log_("http: cannot tell who owns connections (" + lookup.why + "); they are refused");
    }
    // Served connections also come through due(), since no timer writes out the refusals held back
    // earlier.
    auto line = counted ? refusals_.refused(verdict) : refusals_.due();
    if (line) log_(*line);
    return verdict == PeerVerdict::serve;
}

}  // namespace companion
