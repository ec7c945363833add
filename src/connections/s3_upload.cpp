// S3Connection uploads: one PUT for files below the part size, otherwise a
// multipart upload of fixed-size parts streamed from the cache file. Parts of
// a complete file go up side by side (a few at a time, each read from the file
// at its own offset); a file that is still growing sends them one after
// another as its bytes arrive. An upload that cannot be completed is aborted
// at the service so its parts do not linger there.
//
// Locks: the side-by-side sender's `progress_mutex` guards only the running
// total of bytes sent and is a leaf.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "connections/cache_fd.h"
#include "connections/s3_connection.h"
#include "connections/s3_xml.h"
#include "core/logging.h"
#include "core/mime_types.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

namespace {

int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

RepoObject uploaded_record(const std::string& path, int64_t size) {
    RepoObject ro;
    ro.name = basename_from_path(path);
    ro.id = path;
    ro.path = path;
    ro.parent_id = dirname_from_path(path);
    ro.mtime = now_seconds();
    ro.size = size;
    ro.isdir = 0;
    return ro;
}

bool file_complete(const std::shared_ptr<CacheFD>& file) {
    return file->donewriting() || !file->is_stream_buffer_open();
}

} // namespace

std::string S3Connection::upload_content_type(const std::string& path) { return content_type_for_path(path); }

ConnectionResult S3Connection::upload(std::string path, std::string, std::string, const std::shared_ptr<CacheFD> file,
                                      bool* cancel) {
    if (!file) return ConnectionResultError(kResultGenericError);
    const int64_t size = static_cast<int64_t>(file->size());
    if (size < part_size) {
        const S3Request r = request_for(path);
        HTTPUploadHandle handle(path, cancel);
        handle.connection = this;
        handle.cache_fd = file;
        file->set_upload_position(0);
        HTTPConnectionRequest request = object_request(r, "PUT");
        request.content_type = upload_content_type(path);
        request.upload = &handle;
        request.content_length = size;
        HTTPConnectionResponse response = perform(std::move(request));
        file->set_uploading(0);
        if (!response.success) {
            reload_credentials();
            // A cancelled upload is no outage.
            if (cancel != nullptr && *cancel) return ConnectionResultError(kResultGenericError);
            return request_failure(response);
        }
        return ConnectionResult(uploaded_record(path, size));
    }

    file->set_uploading(1);
    file->set_upload_position(0);
    S3UploadHandle handle;
    bool sent = false;
    // A file fed through its stream buffer hands its bytes over in order, so
    // only a file read wholly from disk sends its parts side by side.
    if (part_concurrency > 1 && !file->is_stream_buffer_open()) {
        sent = upload_parts_side_by_side(path, handle, file, cancel);
    } else {
        int failures = 0;
        for (;;) {
            const int step = upload_chunk(path, handle, file, cancel);
            if (step == 1) {
                failures = 0;
                continue;
            }
            if (step == -1) {
                if (failures == kMaxPartFailures) break;
                ++failures;
                continue;
            }
            sent = true;
            break;
        }
    }
    if (sent && commit_chunked_upload(path, handle) == 0) {
        file->set_uploading(0);
        return ConnectionResult(uploaded_record(path, static_cast<int64_t>(file->size())));
    }
    file->set_uploading(0);
    if (!handle.upload_id.empty()) abort_chunked_upload(path, handle);
    return ConnectionResultError(kResultGenericError);
}

int S3Connection::initiate_chunked_upload(const std::string& path, S3UploadHandle& handle) {
    const S3Request r = request_for(path);
    HTTPConnectionRequest request = object_request(r, "POST");
    if (auth_kind == AuthKind::aws_v2) {
        request.url += "?uploads";
    } else {
        request.query["uploads"] = "";
    }
    request.content_type = upload_content_type(path);
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success) {
        reload_credentials();
        return -1;
    }
    std::optional<std::string> id = s3xml::parse_upload_id(response.body);
    if (!id) {
        KVLOG("http") << "Multipart upload of " << path << " started without an upload id";
        return -1;
    }
    handle.upload_id = *id;
    return 0;
}

int S3Connection::upload_chunk(const std::string& path, S3UploadHandle& handle, const std::shared_ptr<CacheFD>& file,
                               bool* cancel) {
    // A failed first part keeps the upload already initiated instead of
    // starting (and leaking) another one.
    if (handle.upload_id.empty()) {
        const int started = initiate_chunked_upload(path, handle);
        if (started != 0) return started;
    }

    int64_t length = 0;
    if (static_cast<int64_t>(file->size()) >= static_cast<int64_t>(handle.uploaded) + part_size) {
        length = part_size;
    } else {
        for (;;) {
            if (file_complete(file)) {
                length = static_cast<int64_t>(file->size()) - static_cast<int64_t>(handle.uploaded);
                break;
            }
            if (cancel && *cancel) return -1;
            orbisk::clock().sleep_for(std::chrono::milliseconds(50));
            KVLOG("http") << "Sleeping while cache buffer fills";
            if (static_cast<int64_t>(file->size()) >= static_cast<int64_t>(handle.uploaded) + part_size) {
                length = part_size;
                break;
            }
        }
    }
    if (length <= 0) {
        // Nothing left: the file ended exactly at a part boundary.
        return handle.etags.empty() ? -1 : 0;
    }

    const unsigned long long position = file->upload_position();
    std::optional<std::string> etag =
        put_part(path, handle.upload_id, handle.part_number, -1, length, file, cancel, nullptr);
    if (!etag) {
        file->set_upload_position(position);
        return -1;
    }
    handle.uploaded += static_cast<uint64_t>(length);
    handle.etags.push_back(*etag);
    ++handle.part_number;
    return handle.uploaded == file->size() && file_complete(file) ? 0 : 1;
}

std::optional<std::string> S3Connection::put_part(const std::string& path, const std::string& upload_id,
                                                  int32_t part_number, int64_t offset, int64_t length,
                                                  const std::shared_ptr<CacheFD>& file, bool* cancel,
                                                  const std::atomic<bool>* abandoned) {
    const S3Request r = request_for(path);
    HTTPUploadHandle upload(prepend_mountpoint(path), cancel);
    upload.connection = this;
    upload.cache_fd = file;
    upload.byte_limit = static_cast<uint64_t>(length);
    upload.file_offset = offset;
    upload.abandoned = abandoned;
    HTTPConnectionRequest request = object_request(r, "PUT");
    request.upload = &upload;
    request.content_length = length;
    request.content_type = upload_content_type(path);
    request.query["partNumber"] = std::to_string(part_number);
    request.query["uploadId"] = upload_id;
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success || upload.bytes_sent != static_cast<uint64_t>(length)) {
        if (!response.success) reload_credentials();
        return std::nullopt;
    }
    auto it = response.headers.find("etag");
    return it == response.headers.end() ? std::string() : it->second;
}

bool S3Connection::upload_parts_side_by_side(const std::string& path, S3UploadHandle& handle,
                                             const std::shared_ptr<CacheFD>& file, bool* cancel) {
    auto is_cancelled = [cancel] { return cancel != nullptr && *cancel; };
    for (int failures = 0; handle.upload_id.empty(); ++failures) {
        if (initiate_chunked_upload(path, handle) == 0) break;
        if (failures == kMaxPartFailures || is_cancelled()) return false;
    }
    const uint64_t size = file->size();
    const uint64_t part = static_cast<uint64_t>(std::max<int64_t>(part_size, 1));
    const uint64_t count = (size + part - 1) / part;
    if (count == 0) return false; // an empty file is never a multipart upload
    std::vector<std::string> etags(count);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> abandoned{false};
    std::mutex progress_mutex;
    uint64_t sent = 0; // guarded by progress_mutex

    // Each sender takes the next part not yet taken until none is left or the
    // upload is given up; a part is tried until it succeeds or fails
    // kMaxPartFailures + 1 times in a row.
    auto sender = [&] {
        for (;;) {
            const uint64_t index = next.fetch_add(1);
            if (index >= count || abandoned.load()) return;
            const uint64_t offset = index * part;
            const int64_t length = static_cast<int64_t>(std::min(part, size - offset));
            std::optional<std::string> etag;
            for (int failures = 0; !etag; ++failures) {
                if (abandoned.load()) return;
                etag = put_part(path, handle.upload_id, static_cast<int32_t>(index + 1), static_cast<int64_t>(offset),
                                length, file, cancel, &abandoned);
                if (!etag && (failures == kMaxPartFailures || is_cancelled())) {
                    KVLOG("http") << "Giving up on part " << (index + 1) << " of " << path;
                    abandoned = true;
                    return;
                }
            }
            etags[index] = std::move(*etag);
            std::lock_guard<std::mutex> lock(progress_mutex);
            sent += static_cast<uint64_t>(length);
            file->set_upload_position(sent);
        }
    };
    std::vector<std::thread> helpers;
    const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(part_concurrency), count);
    for (uint64_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back(sender);
        } catch (const std::system_error&) {
            break; // fewer senders: the parts still all go up
        }
    }
    sender();
    for (std::thread& helper : helpers) helper.join();
    if (abandoned.load()) return false;
    handle.etags = std::move(etags);
    handle.uploaded = size;
    handle.part_number = static_cast<int32_t>(count + 1);
    return true;
}

int S3Connection::commit_chunked_upload(const std::string& path, S3UploadHandle& handle) {
    const S3Request r = request_for(path);
    HTTPConnectionRequest request = object_request(r, "POST");
    request.query["uploadId"] = handle.upload_id;
    request.content_type = upload_content_type(path);
    request.body = s3xml::complete_multipart_document(handle.etags);
    // The service assembles the parts before it answers, which can take
    // minutes for a large object; a quiet wait is no failure here.
    request.low_speed_time = kCommitQuietSeconds;
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success) {
        reload_credentials();
        return -1;
    }
    // The service may answer 200 and report the failure in the body.
    if (s3xml::is_error_document(response.body)) {
        KVLOG("http") << "Completing the multipart upload of " << path << " failed after status 200";
        return -1;
    }
    return 0;
}

int S3Connection::abort_chunked_upload(const std::string& path, S3UploadHandle& handle) {
    const S3Request r = request_for(path);
    HTTPConnectionRequest request = object_request(r, "DELETE");
    request.query["uploadId"] = handle.upload_id;
    request.content_type = "application/octet-stream";
    HTTPConnectionResponse response = perform(std::move(request));
    return response.success ? 0 : -1;
}
