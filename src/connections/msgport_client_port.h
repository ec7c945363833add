// MsgportClientPort: a client's message port (the File Provider extension's,
// the application's or the UI extension's reply port) as the engine sends to
// it: the ClientPort interface over a platform RemotePort, plus the validity
// test and the send that waits for the client's reply data, which the
// command server needs for paged answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connections/client_port.h"

namespace orbisk::msgport {
class RemotePort;
}

class MsgportClientPort : public ClientPort {
public:
    // Opens the port `name`; null when no running process owns it.
    static std::shared_ptr<MsgportClientPort> open(const std::string& name);
    explicit MsgportClientPort(std::shared_ptr<orbisk::msgport::RemotePort> port);
    ~MsgportClientPort() override;

    int send(int32_t message_id, const std::string& data, std::chrono::milliseconds send_timeout) override;
    // Sends and waits up to receive_timeout for the client's reply. 0 when
    // the send succeeded and a reply came (reply then holds its data, or is
    // empty for a "no data" reply), non-zero otherwise.
    int send_request(int32_t message_id, const std::string& data, std::chrono::milliseconds send_timeout,
                     std::chrono::milliseconds receive_timeout, std::optional<std::string>& reply);
    bool is_valid() const;
    const std::string& name() const;
    // Runs once when the port's owner goes away.
    void set_invalidation_callback(std::function<void()> callback);

private:
    std::shared_ptr<orbisk::msgport::RemotePort> port_;
};
