// The updater (see updater.h): the https fetch with its size cap, the feed
// reader that refuses DTDs, version comparison and the reports.
#include "platform/updater/updater.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <tinyxml2.h>

#include "platform/dispatch/dispatch.h"
#include "platform/oslog/oslog.h"
#include "platform/workspace/workspace.h"

namespace orbisk::updater {

namespace {

// Fetches a release feed, picks its highest version and tells whether that is newer than the
// running one. A check copies its settings under a lock, downloads into memory, then passes the
// bytes to the feed parser and the version comparison. It can run directly on the caller's thread,
// or on a background queue with the outcome delivered on the main queue. The feed address has to
// be set first, or a check ends with an error.
const oslog::Logger& logger() {
    static const oslog::Logger log("orbisk", "updater");
    return log;
}

bool starts_with_https(const std::string& url) {
    if (url.size() <= 8) return false;
    std::string scheme = url.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "https://" && url.find_first_of(" \t\r\n") == std::string::npos;
}

std::vector<std::string_view> split_dots(std::string_view v) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = v.find('.', start);
        // An empty part is kept: "1..2" gives "1", "" and "2", and empty input gives one empty
        // part, so the result is never empty.
        parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string child_text(const tinyxml2::XMLElement* parent, const char* name) {
    const tinyxml2::XMLElement* e = parent->FirstChildElement(name);
    // GetText gives null for an element with no leading text, so a missing and an empty element
    // both end up as "".
    const char* text = e ? e->GetText() : nullptr;
    return text ? std::string(trim(text)) : std::string();
}

struct Body {
    std::string bytes;
    bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * count;
    // A total of exactly kMaxFeedBytes still passes. The flag is needed because curl reports the
    // abort only as a general write error, which check could not tell from other failures.
    if (body->bytes.size() + n > kMaxFeedBytes) {
        body->too_large = true;
        return 0;  // aborts the transfer
    }
    body->bytes.append(data, n);
    return n;
}

} // namespace

// Returns -1, 0 or 1, comparing part by part from the left. Missing parts count as "0", so "1.2"
// equals "1.2.0".
int compare_versions(std::string_view a, std::string_view b) {
    auto pa = split_dots(trim(a));
    auto pb = split_dots(trim(b));
    std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view x = i < pa.size() ? pa[i] : "0";
        std::string_view y = i < pb.size() ? pb[i] : "0";
        if (all_digits(x) && all_digits(y)) {
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            // With leading zeros gone, the longer number is the larger: "1.10" beats "1.9" because
            // "10" has two digits. Equal lengths fall through to the text comparison, which then
            // matches numeric order. Parts with other characters are compared as plain text.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // any length, no overflow
        }
        int c = x.compare(y);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

std::optional<Release> parse_feed(std::string_view document, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return std::nullopt;
    };
    if (document.size() > kMaxFeedBytes) return fail("feed larger than 1 MiB");
    // The upper-cased copy serves only this search, so a declaration in any letter case is
    // refused; the parser gets the document as it came.
    std::string upper(document);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.find("<!DOCTYPE") != std::string::npos || upper.find("<!ENTITY") != std::string::npos) {
        return fail("feed declares a DTD or entities");
    }
    tinyxml2::XMLDocument doc;
    if (doc.Parse(document.data(), document.size()) != tinyxml2::XML_SUCCESS) return fail("feed is not well-formed XML");
    const tinyxml2::XMLElement* rss = doc.FirstChildElement("rss");
    const tinyxml2::XMLElement* channel = rss ? rss->FirstChildElement("channel") : nullptr;
    if (!channel) return fail("feed has no rss channel");
    std::optional<Release> best;
    for (auto* item = channel->FirstChildElement("item"); item; item = item->NextSiblingElement("item")) {
        Release r{child_text(item, "version"), child_text(item, "title"), child_text(item, "link")};
        if (r.version.empty()) continue;
        // Feed order does not matter, except that the first of equal versions wins: from 1.9, 1.10
        // and 1.10.0 the second item is kept. The strings are copies, so the release outlives the
        // XML document.
        if (!best || compare_versions(r.version, best->version) > 0) best = std::move(r);
    }
    if (!best) return fail("feed names no release with a version");
    return best;
}

// Held by shared_ptr from the Updater and from queued checks, so it lasts until both are done. The
// mutex guards feed, ca_file and report; current_version is set in the constructor and only read
// afterwards.
struct Updater::Shared {
    std::mutex mutex;
    std::string current_version;
    std::optional<std::string> feed;
    std::string ca_file;
    Report report;

    CheckOutcome check() {
        std::optional<std::string> url;
        std::string ca;
        {
            // Settings are copied out so that the lock is not held during the transfer, which
            // would block the setters for up to a minute.
            std::lock_guard lock(mutex);
            url = feed;
            ca = ca_file;
        }
        CheckOutcome out;
        if (!url) {
            out.error = "no feed address";
            return out;
        }
        static std::once_flag curl_once;
        // Global curl setup must happen once, while checks may start on several threads.
        std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        CURL* curl = curl_easy_init();
        if (!curl) {
            out.error = "cannot start a transfer";
            return out;
        }
        Body body;
        char curl_error[CURL_ERROR_SIZE] = {0};
        std::string agent = "Orbisk/" + current_version;
        curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are followed, so the scheme is limited here too; setFeedURL only tested the
        // first address.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        // This refuses a feed whose announced size is too big before its body is read; collect
        // counts the bytes that actually arrive.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxFeedBytes));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        // Timeouts must not rely on signals, since checks run on background threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
        CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        // Tested before the general curl error, so that an oversized feed gets its own message.
        if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            out.error = "feed larger than 1 MiB";
            return out;
        }
        if (rc != CURLE_OK) {
            out.error = std::string("cannot fetch the feed: ") + (curl_error[0] ? curl_error : curl_easy_strerror(rc));
            return out;
        }
        // Curl counts an HTTP error page as a successful transfer, so without this test a 404 page
        // would reach the XML parser.
        if (status != 200) {
            out.error = "feed answered HTTP " + std::to_string(status);
            return out;
        }
        out.release = parse_feed(body.bytes, &out.error);
        if (!out.release) return out;
        out.status = compare_versions(out.release->version, current_version) > 0 ? Status::newer : Status::up_to_date;
        return out;
    }
};

// Gives null when no update host is configured, so callers must test the result. The instance is
// created on first use and never deleted.
Updater* Updater::shared() {
    static Updater* instance = update_host().empty() ? nullptr : new Updater(ORBISK_VERSION);
    return instance;
}

std::string Updater::update_host() { return ORBISK_UPDATE_HOST; }

Updater::Updater(std::string current_version) : shared_(std::make_shared<Shared>()) {
    shared_->current_version = std::move(current_version);
}

Updater::~Updater() = default;

bool Updater::setFeedURL(const std::string& url) {
    std::lock_guard lock(shared_->mutex);
    if (!starts_with_https(url)) {
        // A refused address also clears the earlier one, so later checks fail instead of using the
        // old feed.
        shared_->feed.reset();
        return false;
    }
    shared_->feed = url;
    return true;
}

std::optional<std::string> Updater::feedURL() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->feed;
}

void Updater::set_ca_file(const std::string& path) {
    std::lock_guard lock(shared_->mutex);
    shared_->ca_file = path;
}

void Updater::set_report(Report report) {
    std::lock_guard lock(shared_->mutex);
    shared_->report = std::move(report);
}

// Blocks the calling thread until the transfer ends or times out.
CheckOutcome Updater::check() const { return shared_->check(); }

void Updater::checkForUpdatesInBackground() { start_check(false); }
void Updater::checkForUpdates() { start_check(true); }

void Updater::start_check(bool user_initiated) {
    // The queued work captures the shared state rather than this, so the Updater may be destroyed
    // while a check is running.
    std::shared_ptr<Shared> s = shared_;
    dispatch::global_queue(dispatch::Priority::background).async([s, user_initiated] {
        CheckOutcome outcome = s->check();
        if (outcome.status == Status::failed) {
            logger().log(oslog::Level::error, "update check failed: %s", outcome.error);
        }
        if (!user_initiated && outcome.status != Status::newer) return;  // a background check only tells of news
        dispatch::main_queue().async([s, outcome, user_initiated] {
            Report report;
            {
                std::lock_guard lock(s->mutex);
                // The callback is read at delivery, so one set during the check is still used. It
                // is called after the lock is released, because a report that calls back into the
                // Updater would otherwise deadlock.
                report = s->report;
            }
            if (report) report(outcome, user_initiated);
        });
    });
}

bool Updater::openReleasePage(const Release& release) const {
    // The link comes from the feed, so it must pass the same https test before the system is asked
    // to open it.
    if (!starts_with_https(release.page_url)) return false;
    return workspace::open(release.page_url);
}

const std::string& Updater::current_version() const { return shared_->current_version; }

} // namespace orbisk::updater
