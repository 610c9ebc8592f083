// Whether the listed boards answer, tried side by side so that boards that are switched off,
// silent or unknown to the resolver cost one time-out together instead of one each: every
// host name is resolved at once (the lookups that have not finished by the bound are given
// up), then every board's command port is connected and asked for its firmware word, in
// groups of at most kProbeGroup boards that share one time-out.
//
// Runs on the caller's thread; opens only its own sockets and closes them before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace HwMarlo {

struct ProbeTarget {
    std::string host; // dotted IPv4 address or host name
    uint16_t port = 0;
};

struct ProbeResult {
    std::string address; // the dotted IPv4 address the host resolved to; empty when it did not
    bool answered = false;
    std::string failure; // why not, when not answered ("connection refused", ...)
};

constexpr size_t kProbeGroup = 128;

// One result per target, in order. resolveSeconds bounds all lookups together; answerSeconds
// bounds the connection and the reply of each group.
std::vector<ProbeResult> probeBoards(const std::vector<ProbeTarget>& targets, double resolveSeconds,
                                     double answerSeconds);

} // namespace HwMarlo
