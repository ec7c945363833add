// FaultProxy: the fault proxy of tests/peers/fault-proxy started in front of
// a moto peer, with its control port: the mode a test sets (pass, refuse,
// hang, cut, overlong, misplaced) and the counts of what it did.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_s3_drive.h"
#include "support/test_support.h"

namespace orbisk_test {

class FaultProxy {
public:
    explicit FaultProxy(const Peer& upstream) : peer_("fault-proxy", {"127.0.0.1:" + upstream.setting("PORT")}) {}

    bool available() const { return peer_.available(); }
    const std::string& skip_reason() const { return peer_.skip_reason(); }
    // The address the drive is given in place of the peer's.
    std::string endpoint() const { return peer_.setting("ENDPOINT"); }
    // Sets the mode; true once it is in force.
    bool set_mode(const std::string& mode) const {
        return plain_request("GET", peer_.setting("CONTROL") + "/mode/" + mode).body == mode;
    }
    // How many times it did `what` ("requests", "cut", "overlong", "misplaced",
    // "hung")
    // since it started; -1 when it cannot say.
    int count(const std::string& what) const {
        const auto stats = nlohmann::json::parse(plain_request("GET", peer_.setting("CONTROL") + "/stats").body,
                                                 nullptr, false);
        return stats.is_object() ? stats.value(what, 0) : -1;
    }

private:
    Peer peer_;
};

} // namespace orbisk_test
