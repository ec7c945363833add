// S3Connection uploads: one PUT for files below the part size, otherwise a
// multipart upload of fixed-size parts streamed from the cache file, which may
// still be growing while the first parts go up. An upload that cannot be
// completed is aborted at the service so its parts do not linger there.
#include <chrono>

#include "cache/cache_fd.h"
#include "connections/s3_connection.h"
#include "connections/s3_xml.h"
#include "core/logging.h"
#include "core/mime_types.h"
#include "platform/clock/clock.h"
#include "core/utils.h"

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
            return ConnectionResultError(kResultGenericError);
        }
        return ConnectionResult(uploaded_record(path, size));
    }

    file->set_uploading(1);
    file->set_upload_position(0);
    S3UploadHandle handle;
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
        if (commit_chunked_upload(path, handle) != 0) break;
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

    const S3Request r = request_for(path);
    const unsigned long long position = file->upload_position();
    HTTPUploadHandle upload(prepend_mountpoint(path), cancel);
    upload.connection = this;
    upload.cache_fd = file;
    upload.byte_limit = static_cast<uint64_t>(length);
    HTTPConnectionRequest request = object_request(r, "PUT");
    request.upload = &upload;
    request.content_length = length;
    request.content_type = upload_content_type(path);
    request.query["partNumber"] = std::to_string(handle.part_number);
    request.query["uploadId"] = handle.upload_id;
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success || upload.bytes_sent != static_cast<uint64_t>(length)) {
        if (!response.success) reload_credentials();
        file->set_upload_position(position);
        return -1;
    }
    handle.uploaded += upload.bytes_sent;
    upload.bytes_sent = 0;
    auto it = response.headers.find("etag");
    handle.etags.push_back(it == response.headers.end() ? std::string() : it->second);
    ++handle.part_number;
    return handle.uploaded == file->size() && file_complete(file) ? 0 : 1;
}

int S3Connection::commit_chunked_upload(const std::string& path, S3UploadHandle& handle) {
    const S3Request r = request_for(path);
    HTTPConnectionRequest request = object_request(r, "POST");
    request.query["uploadId"] = handle.upload_id;
    request.content_type = upload_content_type(path);
    request.body = s3xml::complete_multipart_document(handle.etags);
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
