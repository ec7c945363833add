// The updater: fetches the release feed, finds the newest release in it and
// reports whether it is newer than the running version. It never downloads
// or installs anything; on request it opens the release's https page in the
// browser.
//
// - shared() is the process updater, or null when the build names no update
//   host (CMake ORBISK_UPDATE_HOST, empty by default).
// - setFeedURL takes an https address; anything else leaves no feed.
// - The feed is fetched over https only (redirects too), the peer verified,
//   at most 1 MiB; a document with a DTD or entity declarations is refused.
// - Feed format: RSS 2.0; each channel/item has <version> (dotted numbers),
//   <title> and <link> (the release page). The highest version wins.
// - A background check reports only a newer release; a check the user asked
//   for reports every outcome, failures included. Reports arrive on the main
//   queue; the fetch runs on a global queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbisk::updater {

struct Release {
    std::string version;
    std::string title;
    std::string page_url;
};

enum class Status { newer, up_to_date, failed };

struct CheckOutcome {
    Status status = Status::failed;
    std::optional<Release> release;  // the newest release of the feed, when one was read
    std::string error;               // why it failed
};

inline constexpr std::size_t kMaxFeedBytes = 1 << 20;

// Compares dotted versions part by part ("1.10" > "1.9"; "1.0" == "1");
// numeric parts by value, others as text. Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// The newest release in a feed document; none with *error when the document
// is refused or names no release.
std::optional<Release> parse_feed(std::string_view document, std::string* error);

class Updater {
public:
    using Report = std::function<void(const CheckOutcome& outcome, bool user_initiated)>;

    // Null when the build names no update host.
    static Updater* shared();
    // The update host of the build ("" when none).
    static std::string update_host();

    explicit Updater(std::string current_version);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // False, and no feed, unless `url` is an https address.
    bool setFeedURL(const std::string& url);
    std::optional<std::string> feedURL() const;
    // Certificates to trust in place of the system's (tests).
    void set_ca_file(const std::string& path);
    void set_report(Report report);

    // Fetches and reads the feed now, on the calling thread.
    CheckOutcome check() const;
    void checkForUpdatesInBackground();
    void checkForUpdates();
    // Opens the release page in the browser when it is an https address.
    bool openReleasePage(const Release& release) const;

    const std::string& current_version() const;

    struct Shared;  // settings shared with checks still running

private:
    void start_check(bool user_initiated);
    std::shared_ptr<Shared> shared_;
};

} // namespace orbisk::updater
