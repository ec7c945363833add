// The bucket model: fields, copy, region texts and the creation date's text.
// The loads and the apply are in BucketLoads.cpp and BucketApply.cpp.
#include "app/buckets/Bucket.h"

#include <ctime>
#include <locale.h>
#include <time.h>

namespace orbisk::app {

Bucket::Bucket(std::string name_, Date ctime_, std::string domain, std::weak_ptr<Drive> drive_)
    : name(name_), id(std::move(name_)), drive(std::move(drive_)), ctime(ctime_), bucketDomain(std::move(domain)) {}

std::shared_ptr<Bucket> Bucket::copy() const {
    auto c = std::make_shared<Bucket>(name, ctime, bucketDomain, drive);
    c->region = region;
    c->id = id;
    c->bucketChanges = bucketChanges;
    c->drive = drive;
    c->encryptionKeyID = encryptionKeyID;
    c->dirty = *dirty;
    c->versioningEnabled = *versioningEnabled;
    c->bucketPolicy = *bucketPolicy;
    c->cors = *cors;
    c->lifecycle = *lifecycle;
    c->replication = *replication;
    c->owner = *owner;
    c->ACL = *ACL;  // shared: one grant list for the bucket and its copies
    c->encryptionEnabled = *encryptionEnabled;
    c->storageClassType = *storageClassType;
    c->accelerationEnabled = *accelerationEnabled;
    c->loggingEnabled = *loggingEnabled;
    c->loggingTargetBucket = *loggingTargetBucket;
    c->loggingTargetPrefix = *loggingTargetPrefix;
    c->loadStatus = loadStatus;
    c->gone = gone;
    c->applyNotice = applyNotice;
    return c;
}

std::string Bucket::friendlyRegion() const {
    if (region.empty()) return "loading";
    for (BucketRegion r : allCases<BucketRegion>()) {
        const std::string text = rawValue(r);
        if (text.size() >= region.size() && text.compare(text.size() - region.size(), region.size(), region) == 0)
            return text;
    }
    return region;
}

std::string Bucket::ctimeFormatted() const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(ctime);
    std::tm local{};
    ::tzset();
    if (!::localtime_r(&seconds, &local)) return "";
    // The user's time locale (LC_ALL, LC_TIME, LANG) names the month and
    // writes the time; an unusable setting falls back to the C locale.
    locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (!user) user = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    char out[128] = {0};
    const std::size_t n = user ? ::strftime_l(out, sizeof out, "%b %-d, %Y %X", &local, user) : 0;
    if (user) ::freelocale(user);
    return std::string(out, n);
}

} // namespace orbisk::app
