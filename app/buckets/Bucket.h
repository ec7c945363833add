// The bucket model: one bucket of an S3 connection with its settings as last
// loaded from the drive's engine, the edit not yet applied and the clean copy
// the edits are compared with; the ten loads of its settings and the apply of
// its pending change; the kinds of pending change and the region list; and
// one search hit. Qt-free: the application and the UI extension share it.
//
// Threads: buckets are read and changed on the main queue only. Every load's
// reply handler and every apply answer run on the main queue, whatever
// thread the messaging client delivers on. Nothing is locked.
//
// Requests go through the bucket transport: the messaging client, unless a
// test installs its own (setBucketTransport). Commands are JSON values, never
// text put together by hand.
//
// This folder, app/buckets/, holds the bucket model (Bucket*.cpp) and the S3
// setting codes (S3Types.h). It calls the messaging client, nothing else of
// the application; the panes, the object views and the state call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/messaging/KvMessages.h"
#include "app/buckets/S3Types.h"
#include "platform/ui/observable.h"

namespace orbisk::app {

class Drive;

using Date = std::chrono::system_clock::time_point;

// One hit of a bucket search. Equal when the paths are equal.
struct SearchResult {
    SearchResult(std::string path, std::string identifier, Date mtime, std::uint64_t size);
    std::string id;  // a new UUID text for every result made
    std::string path;
    std::string identifier;
    Date mtime;
    std::uint64_t size = 0;
    bool operator==(const SearchResult& other) const { return path == other.path; }
};

// The kinds of pending edit, in this order.
enum class BucketChanges { versioning, storageClass, encryption, acceleration, cors, policy, logging, replication, lifecycle };

// The S3 regions offered for a new bucket and matched by friendlyRegion.
enum class BucketRegion {
    us_east_2, us_east_1, us_west_1, us_west_2, af_south_1, ap_east_1, ap_south_1, ap_northeast_1, ap_northeast_2,
    ap_northeast_3, ap_southeast_1, ap_southeast_2, ca_central_1, cn_north_1, cn_northwest_1, eu_central_1,
    eu_west_1, eu_west_2, eu_south_1, eu_west_3, eu_north_1, sa_east_1, me_south_1, us_gov_east_1, us_gov_west_1,
};
// The display text (UTF-8): label, " - ", region code.
template <>
struct CodeTable<BucketRegion> {
    static constexpr std::array<const char*, 25> raw = {
        "US East (Ohio) - us-east-2",
        "US East (N. Virginia) - us-east-1",
        "US West (N. California) - us-west-1",
        "US West (Oregon) - us-west-2",
        "Africa (Cape Town) - af-south-1",
        "Asia Pacific (Hong Kong) - ap-east-1",
        "Asia Pacific (Mumbai) - ap-south-1",
        "Asia Pacific (Tokyo) - ap-northeast-1",
        "Asia Pacific (Seoul) - ap-northeast-2",
        "Asia Pacific (Osaka-Local) - ap-northeast-3",
        "Asia Pacific (Singapore) - ap-southeast-1",
        "Asia Pacific (Sydney) - ap-southeast-2",
        "Canada (Central) - ca-central-1",
        "China (Beijing) - cn-north-1",
        "China (Ningxia) - cn-northwest-1",
        "Europe (Frankfurt) - eu-central-1",
        "Europe (Ireland) - eu-west-1",
        "Europe (London) - eu-west-2",
        "Europe (Milan) - eu-south-1",
        "Europe (Paris) - eu-west-3",
        "Europe (Stockholm) - eu-north-1",
        "South America (S\u00e3o Paulo) - sa-east-1",
        "Middle East (Bahrain) - me-south-1",
        "AWS GovCloud (US-East) - us-gov-east-1",
        "AWS GovCloud (US-West) - us-gov-west-1",
    };
};

// The region a failed region read leaves: shown as such, never as a region.
inline constexpr const char* kUnknownRegion = "unknown";
// What a document field holds before its load and after an "error" answer.
inline constexpr const char* kNoPolicySet = "No policy set";

// One command to the drive's engine: its name, the identifier and the other
// values it carries.
struct BucketCommand {
    std::string command;
    std::string identifier;
    nlohmann::json values = nlohmann::json::object();
};
using BucketTransport =
    std::function<void(const BucketCommand& command, const std::string& domain, KvMessages::TextCompletion completion)>;
// Replaces the transport of every bucket (tests); an empty one restores the
// messaging client. Main queue only.
void setBucketTransport(BucketTransport transport);
// Sends `command` through the installed transport, else the messaging client.
void sendBucketCommand(const BucketCommand& command, const std::string& domain, KvMessages::TextCompletion completion);
// Sends `command` through the messaging client's method of that name.
void sendThroughMessagingClient(const BucketCommand& command, const std::string& domain,
                                KvMessages::TextCompletion completion);

// The loads, each named by the setting it reads.
enum class BucketLoad { region, versioning, encryption, logging, acceleration, policy, cors, replication, lifecycle, acl };
// Every load, in the order the settings loader starts them.
inline constexpr BucketLoad kAllBucketLoads[] = {BucketLoad::region,  BucketLoad::versioning, BucketLoad::encryption,
                                                 BucketLoad::logging, BucketLoad::policy,     BucketLoad::cors,
                                                 BucketLoad::lifecycle, BucketLoad::acl,    BucketLoad::replication,
                                                 BucketLoad::acceleration};
// The load that reads the setting a pending change writes (none for storage
// class and logging, which no apply sends).
std::optional<BucketLoad> loadOf(BucketChanges member);

// What became of a setting's last load: still waiting, read, not configured
// on the bucket (the service's "not found" code for it, shown as none), or
// failed with the reason in words.
enum class LoadOutcome { pending, loaded, absent, failed };
struct LoadStatus {
    LoadOutcome outcome = LoadOutcome::pending;
    std::string reason;  // failed only
    bool operator==(const LoadStatus&) const = default;
};

// How long a load waits for its answer before it counts as failed.
inline constexpr std::chrono::seconds kLoadAnswerLimit{60};

// An error the service or the engine sent back: an S3 error document or the
// engine's error object {"status":"error","code","message"}.
struct ServiceError {
    std::string code, message;
    // "message (code)", or whichever of the two there is.
    std::string text() const;
};
std::optional<ServiceError> serviceErrorOf(const std::string& text);

// The text indented, when it holds a JSON array or object (key order kept);
// none otherwise (fragments, other text). Never throws.
std::optional<std::string> prettyPrintedJSONString(std::string_view text);
// The text indented, when it parses as XML (no DTD, no entity expansion);
// none otherwise, with the parser's description in *why.
std::optional<std::string> prettyPrintedXMLString(const std::string& text, std::string* why = nullptr);

class Bucket : public ui::ObservableObject, public std::enable_shared_from_this<Bucket> {
public:
    using Completion = std::function<void(const std::string& text, const KvMessages::Error& error)>;
    // An answer to one setter of an apply; `member` is the pending change it answers.
    using ApplyCompletion =
        std::function<void(const std::string& text, const KvMessages::Error& error, BucketChanges member)>;

    // Every setting not yet loaded; no clean copy. The loads and the apply
    // need the bucket to be held by a shared_ptr.
    Bucket(std::string name, Date ctime, std::string domain, std::weak_ptr<Drive> drive);

    // A new bucket with every field but cleanBucket; the ACL object is
    // shared, not cloned.
    std::shared_ptr<Bucket> copy() const;

    bool operator==(const Bucket& other) const { return name == other.name; }
    // "/" followed by the name.
    std::string path() const { return "/" + name; }
    // "loading" while the region is empty; the first region display text that
    // ends with the region; else the region itself.
    std::string friendlyRegion() const;
    // The creation time as a medium date and time in the user's locale and zone.
    std::string ctimeFormatted() const;

    // Plain fields.
    std::string region;
    std::string name;
    std::string id;
    std::vector<BucketChanges> bucketChanges;
    std::shared_ptr<Bucket> cleanBucket;
    std::weak_ptr<Drive> drive;
    Date ctime;
    std::string bucketDomain;  // the connection id
    std::string encryptionKeyID;

    // Published fields: each assignment announces, then stores.
    ui::Published<bool> dirty{*this, false};
    ui::Published<VersioningType> versioningEnabled{*this, VersioningType::loading};
    ui::Published<std::string> bucketPolicy{*this, kNoPolicySet};
    ui::Published<std::string> cors{*this, kNoPolicySet};
    ui::Published<std::string> lifecycle{*this, kNoPolicySet};
    ui::Published<std::string> replication{*this, kNoPolicySet};
    ui::Published<S3User> owner{*this, S3User{}};
    ui::Published<std::shared_ptr<S3ACL>> ACL{*this, std::make_shared<S3ACL>()};
    ui::Published<EncryptionType> encryptionEnabled{*this, EncryptionType::loading};
    ui::Published<StorageClassType> storageClassType{*this, StorageClassType::standard};
    ui::Published<AccelerationType> accelerationEnabled{*this, AccelerationType::loading};
    ui::Published<LoggingType> loggingEnabled{*this, LoggingType::loading};
    ui::Published<std::string> loggingTargetBucket{*this, ""};
    ui::Published<std::string> loggingTargetPrefix{*this, ""};

    // What each load came to (plain: the loads' completions announce). A
    // load not listed has not answered yet.
    std::map<BucketLoad, LoadStatus> loadStatus;
    // A load answered that the bucket no longer exists (NoSuchBucket).
    bool gone = false;
    // What the pane says about an apply whose answer came after its
    // time-out ("" nothing). Plain; set and cleared with an announcement.
    std::string applyNotice;

    LoadStatus statusOf(BucketLoad load) const;
    // The loads that failed, in kAllBucketLoads order.
    std::vector<BucketLoad> failedLoads() const;
    // Starts `load` (the method of that name).
    void load(BucketLoad load, Completion completion);
    // A call of `load` has been made and has neither been answered nor
    // timed out.
    bool inFlight(BucketLoad load) const;

    // The loads. Each sends one command for "/" + name and, on the main
    // queue, writes what the answer says into this bucket and its clean copy
    // and records its outcome in loadStatus, then calls the completion once
    // with the empty text and no error. An answer that has not come within
    // kLoadAnswerLimit marks the load failed and calls the completion; the
    // answer, should it come later, is still taken. Region and versioning
    // leave 10 ms after the call, the others at once.
    void loadRegion(Completion completion);
    void loadVersioning(Completion completion);
    void loadEncryption(Completion completion);
    void loadLogging(Completion completion);
    void loadAcceleration(Completion completion);
    void loadBucketPolicy(Completion completion);
    void loadBucketCORS(Completion completion);
    void loadBucketReplication(Completion completion);
    void loadBucketLifecycle(Completion completion);
    void loadACL(Completion completion);

    // What a load does with its answer (main queue): the fields it writes on
    // this bucket and its clean copy, and the load's outcome.
    void takeReply(BucketLoad load, const std::string& text);

    // 10 ms from now sends one setter per pending change, in a fixed order,
    // with the values the bucket holds then, for the bare name; each answer
    // reaches `completion` on the main queue 10 ms after it arrived. Changes
    // nothing in the bucket.
    void applyChanges(ApplyCompletion completion);

private:
    // `counted`: the caller has already counted the call in flight.
    void send(BucketLoad load, Completion completion, bool counted = false);
    void takeACL(const std::string& text);
    void setOutcome(BucketLoad load, LoadOutcome outcome, std::string reason = {});
    // Failed, with the reason the answer gives; NoSuchBucket marks the bucket gone.
    void failed(BucketLoad load, const std::string& text);
    std::map<BucketLoad, std::uint64_t> loadSerial_;
    std::map<BucketLoad, int> inFlight_;
};

using BucketPtr = std::shared_ptr<Bucket>;

// The field a pending change sends, compared between two buckets (false for
// storage class and logging, which no apply sends), and copied from one
// bucket into another (main queue).
bool sameSetting(const Bucket& a, const Bucket& b, BucketChanges member);
void copySetting(Bucket& to, const Bucket& from, BucketChanges member);

struct BucketNameHash {
    std::size_t operator()(const Bucket& bucket) const { return std::hash<std::string>()(bucket.name); }
};

} // namespace orbisk::app
