// ClientPort: the send side of a drive client's message port, as the
// transport and the command server use it. The message-port layer implements
// it; tests record the sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ClientPort {
public:
    virtual ~ClientPort() = default;
    // Sends one message without waiting for a reply. Returns 0 once the
    // message is handed over within send_timeout, non-zero otherwise.
    virtual int send(int32_t message_id, const std::string& data, std::chrono::milliseconds send_timeout) = 0;
};
