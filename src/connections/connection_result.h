// ConnectionResult: the outcome of every remote operation (a record, a text
// payload and one of eleven codes), with the HTTP-status-to-code mapping.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "connections/repo_object.h"

enum ConnectionResultErrorCode : int32_t {
    kResultGenericError = 0,
    kResultNetworkFailure = 1,
    kResultConflict = 2,
    kResultCancelled = 3,
    kResultNotFound = 4,
    kResultLocked = 5,
    kResultRateLimited = 6,
    kResultDisconnected = 7,
    kResultForbidden = 8,
    kResultServerError = 9,
    kResultSuccess = 10,
};

// The code an HTTP status maps to (600 is the transport's "libcurl failed").
ConnectionResultErrorCode result_code_for_status(int status);

class ConnectionResult {
public:
    ConnectionResult() = default;
    explicit ConnectionResult(ConnectionResultErrorCode code) : error_code_(code) {}
    explicit ConnectionResult(int status) : ConnectionResult(status, std::string()) {}
    ConnectionResult(int status, std::string data)
        : data_(std::move(data)), error_code_(result_code_for_status(status)) {}
    explicit ConnectionResult(RepoObject ro) : ro_(std::move(ro)), error_code_(kResultSuccess) {}
    ConnectionResult(const ConnectionResult&) = default;
    ConnectionResult& operator=(const ConnectionResult&) = default;
    ConnectionResult(ConnectionResult&&) = default;
    ConnectionResult& operator=(ConnectionResult&&) = default;
    virtual ~ConnectionResult() = default;

    bool success() const { return error_code_ == kResultSuccess; }
    ConnectionResultErrorCode error_code() const { return error_code_; }
    // Conflicts, refusals and malformed answers will not go away by trying again.
    bool should_retry() const {
        return !malformed_ && error_code_ != kResultConflict && error_code_ != kResultForbidden;
    }
    // An answer of the store that contradicts itself (a 206 whose length is
    // not its range's): a generic error whose data says what was wrong.
    static ConnectionResult malformed_answer(std::string why) {
        ConnectionResult result(kResultGenericError);
        result.data_ = std::move(why);
        result.malformed_ = true;
        return result;
    }
    bool malformed() const { return malformed_; }
    std::string data() const { return data_; }
    RepoObject ro() const { return ro_; }
    const nlohmann::json& json() const { return json_; }

    void set_data(std::string data) { data_ = std::move(data); error_code_ = kResultSuccess; }
    void set_ro(RepoObject ro) { ro_ = std::move(ro); error_code_ = kResultSuccess; }
    void set_error_code(ConnectionResultErrorCode code) { error_code_ = code; }
    void set_json(nlohmann::json value) { json_ = std::move(value); }

private:
    RepoObject ro_;
    std::string data_;
    ConnectionResultErrorCode error_code_ = kResultGenericError;
    bool malformed_ = false;
    nlohmann::json json_;
};

class ConnectionResultError : public ConnectionResult {
public:
    ConnectionResultError() : ConnectionResult(kResultGenericError) {}
    explicit ConnectionResultError(ConnectionResultErrorCode code) : ConnectionResult(code) {}
    explicit ConnectionResultError(int status) : ConnectionResult(status) {}
    ConnectionResultError(int status, std::string data) : ConnectionResult(status, std::move(data)) {}
};

class ConnectionResultSuccess : public ConnectionResult {
public:
    ConnectionResultSuccess() : ConnectionResult(kResultSuccess) {}
};
