// Upload streaming: the read, seek and progress callbacks of HTTPUploadHandle,
// the progress report to the drive's client port, and the extended-attribute
// read that finds the report's message id.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "connections/cache_fd.h"
#include "connections/client_port.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xattr/xattr.h"

namespace {

constexpr const char* kCompletionIdAttribute = "com.quorvane.completionid";
constexpr size_t kXattrBufferSize = 4096;
constexpr std::chrono::milliseconds kProgressSendTimeout{1000};

bool cancelled(const HTTPUploadHandle& handle) {
    return (handle.cancel != nullptr && *handle.cancel) || (handle.abandoned != nullptr && handle.abandoned->load());
}

size_t send_text(std::string& text, char* buffer, size_t wanted) {
    const size_t n = std::min(wanted, text.size());
    std::memcpy(buffer, text.data(), n);
    text.erase(0, n);
    return n;
}

// At most `n` file bytes, less when the byte limit is nearer.
uint64_t limited(const HTTPUploadHandle& handle, uint64_t n) {
    if (handle.byte_limit != 0 && handle.bytes_sent + n > handle.byte_limit) {
        return handle.byte_limit > handle.bytes_sent ? handle.byte_limit - handle.bytes_sent : 0;
    }
    return n;
}

// Sends one progress report to the client port (runs on a block of its own).
void report_progress(std::shared_ptr<CacheFD> file, std::shared_ptr<ClientPort> port) {
    const std::string text = upload_progress_text(file->upload_position(), file->size());
    const std::string id_text = xattr_at_path(file->cache_file().c_str(), kCompletionIdAttribute);
    const int32_t message_id = static_cast<int32_t>(std::strtol(id_text.c_str(), nullptr, 10));
    KVLOG("http") << "sending progress" << text;
    if (!port) return;
    if (port->send(message_id, text, kProgressSendTimeout) == 0) {
        KVLOG("http") << "CFMessagePortSendRequest: success";
    } else {
        KVLOG("http") << "Failed to send progress";
    }
}

} // namespace

void HTTPUploadHandle::wait_for_progress_reports() {
    std::unique_lock<std::mutex> lock(progress_reports->mutex);
    progress_reports->sent.wait(lock, [this] { return !progress_reports->on_its_way; });
}

std::string upload_progress_text(unsigned long long position, unsigned long long size) {
    const long long percent =
        size == 0 ? 100 : static_cast<long long>(static_cast<double>(position) / static_cast<double>(size) * 100.0);
    return "{\"status\": \"progress\", \"progressPercentage\" : " + std::to_string(percent) + "}";
}

std::string xattr_at_path(const char* path, std::string name) {
    std::string value;
    if (orbisk::xattr::get(path, name, &value) != 0 || value.size() > kXattrBufferSize) return "";
    return value;
}

size_t ReadStreamCallback(char* buffer, size_t size, size_t count, void* h) {
    auto* handle = static_cast<HTTPUploadHandle*>(h);
    std::lock_guard<std::mutex> lock(handle->mutex);
    const size_t wanted = size * count;

    if (cancelled(*handle)) {
        KVLOG("http") << "read cancelled";
        return CURL_READFUNC_ABORT;
    }
    if (!handle->preamble.empty()) return send_text(handle->preamble, buffer, wanted);

    if (handle->cache_fd) {
        CacheFD& file = *handle->cache_fd;
        const bool own_offset = handle->file_offset >= 0;
        if (!handle->file_done) {
            const unsigned long long position =
                own_offset ? static_cast<unsigned long long>(handle->file_offset) + handle->bytes_sent
                           : file.upload_position();
            const unsigned long long recorded = file.size();
            uint64_t n = position > recorded ? wanted : std::min<uint64_t>(wanted, recorded - position);
            n = limited(*handle, n);
            const ssize_t got = n == 0 ? 0 : file.read_data(buffer, static_cast<size_t>(n), static_cast<long long>(position));
            if (got > 0) {
                if (!own_offset) file.set_upload_position(position + static_cast<unsigned long long>(got));
                file.set_uploading(1);
                handle->bytes_sent += static_cast<uint64_t>(got);
                return static_cast<size_t>(got);
            }
            handle->file_done = true;
        }
        // The file is still being written: follow its stream buffer (a part
        // read from its own offset is sent only from a complete file).
        while (!own_offset && file.is_stream_buffer_open()) {
            const int avail = file.stream_buffer_bytes_avail();
            if (avail == 0) {
                if (file.donewriting()) {
                    KVLOG("info") << "Breaking because donewriting";
                    break;
                }
                orbisk::clock().sleep_for(std::chrono::milliseconds(10));
                if (cancelled(*handle)) {
                    KVLOG("http") << "read cancelled";
                    return CURL_READFUNC_ABORT;
                }
                continue;
            }
            const uint64_t n = limited(*handle, std::min<uint64_t>(wanted, static_cast<uint64_t>(avail)));
            if (n == 0) return 0;
            const size_t got = file.streambuffer_getn(reinterpret_cast<unsigned char*>(buffer), static_cast<size_t>(n));
            if (got == 0) continue;
            file.set_upload_position(file.upload_position() + got);
            handle->bytes_sent += got;
            return got;
        }
    }

    if (!handle->trailer.empty()) {
        const size_t n = send_text(handle->trailer, buffer, wanted);
        KVLOG("http") << "sending last part" << handle->bytes_sent;
        return n;
    }
    return 0;
}

int ReadStreamSeekCallback(void* h, curl_off_t offset, int origin) {
    auto* handle = static_cast<HTTPUploadHandle*>(h);
    std::lock_guard<std::mutex> lock(handle->mutex);
    KVLOG("http") << "Asking for seek at " << offset << " : " << origin;
    return CURL_SEEKFUNC_CANTSEEK;
}

int ProgressCallback(void* h, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* handle = static_cast<HTTPUploadHandle*>(h);
    const int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(orbisk::clock().wall_now().time_since_epoch()).count();
    if (second == handle->last_progress_second) return 0;
    handle->last_progress_second = second;

    std::shared_ptr<ClientPort> port = handle->connection ? handle->connection->get_clientPort() : nullptr;
    if (port && handle->cache_fd) {
        // Sent from a block of the global queue, so neither the transfer nor
        // the transfer pool's workers wait for the client. While a report is
        // still on its way (a client that stops reading), this second's is
        // left out; the next one carries the newer position.
        std::shared_ptr<HTTPUploadHandle::ProgressReports> reports = handle->progress_reports;
        {
            std::lock_guard<std::mutex> lock(reports->mutex);
            if (reports->on_its_way) return 0;
            reports->on_its_way = true;
        }
        // Clears the mark when the block ends, or when the queue drops it unrun.
        std::shared_ptr<void> done(reports.get(), [reports](void*) {
            std::lock_guard<std::mutex> lock(reports->mutex);
            reports->on_its_way = false;
            reports->sent.notify_all();
        });
        orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_)
            .async([file = handle->cache_fd, port, done] { report_progress(file, port); });
        return 0;
    }
    // No client port: the report would go to the engine's own progress
    // bridge, which has no peer on this platform, so nothing is sent.
    return 0;
}
