// The ClientPort adapter over the platform's remote message ports.
#include "connections/msgport_client_port.h"

#include <functional>
#include <utility>

#include "platform/msgport/msgport.h"

namespace mp = orbisk::msgport;

// Forwards the engine's sends to a platform message port, which the object shares and shuts down
// when it is destroyed. open is the usual way in and gives null when the port cannot be opened, so
// callers test the pointer before they send.
std::shared_ptr<MsgportClientPort> MsgportClientPort::open(const std::string& name) {
    std::shared_ptr<mp::RemotePort> port = mp::RemotePort::open(name);
    if (!port) return nullptr;
    return std::make_shared<MsgportClientPort>(std::move(port));
}

MsgportClientPort::MsgportClientPort(std::shared_ptr<mp::RemotePort> port) : port_(std::move(port)) {}

MsgportClientPort::~MsgportClientPort() {
    // Invalidates the port itself, not just this reference to it, so other holders of the same
    // RemotePort lose it too.
    if (port_) port_->invalidate();
}

int MsgportClientPort::send(int32_t message_id, const std::string& data, std::chrono::milliseconds send_timeout) {
    // The port's status goes out as its number; report_progress takes 0 as success.
    return static_cast<int>(port_->send(message_id, data, send_timeout));
}

int MsgportClientPort::send_request(int32_t message_id, const std::string& data,
                                    std::chrono::milliseconds send_timeout,
                                    std::chrono::milliseconds receive_timeout, std::optional<std::string>& reply) {
    return static_cast<int>(port_->send_request(message_id, data, send_timeout, receive_timeout, reply));
}

bool MsgportClientPort::is_valid() const { return port_->is_valid(); }

const std::string& MsgportClientPort::name() const { return port_->name(); }

void MsgportClientPort::set_invalidation_callback(std::function<void()> callback) {
    port_->set_invalidation_callback(std::move(callback));
}
