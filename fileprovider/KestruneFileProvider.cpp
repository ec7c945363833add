// The provider object: domain parsing, construction, item lookup, enumerator
// creation, fetching, creating, deleting and modifying items.
//
// Every completion handed to the host runs at most once (the messaging
// client may deliver more than one message per request), and every path
// ends in one: where the engine gives no usable answer the host gets an
// error rather than silence.
#include "fileprovider/KestruneFileProvider.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "fileprovider/KestruneFileProviderItemEnumerator.h"
#include "platform/clock/clock.h"

namespace orbisk::kestrune {

namespace fs = std::filesystem;

namespace {

// The mode the engine keeps for permissions set through the mount: the
// whole bits when the item tells them, else the user's bits given to
// everyone, as the store has no owners.
int modeOf(const fp::Item& item) {
    if (auto bits = item.permissions()) return static_cast<int>(*bits & 07777);
    const std::uint32_t flags = item.fileSystemFlags();
    int mode = 0;
    if (flags & fp::kUserReadable) mode |= 0444;
    if (flags & fp::kUserWritable) mode |= 0200;
    if (flags & fp::kUserExecutable) mode |= 0111;
    return mode;
}

// Parses without throwing: "ok", "" and other non-JSON texts give nothing.
std::optional<nlohmann::json> parseReply(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

fp::Error toError(const KvClientError& e) { return fp::Error{e.domain, e.code, {}, {}}; }

// Wraps a completion so that only its first call gets through.
template <typename... Args>
std::function<void(Args...)> once(std::function<void(Args...)> f) {
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, f = std::move(f)](Args... args) {
        if (!called->exchange(true)) f(std::forward<Args>(args)...);
    };
}

std::int64_t percentOf(const nlohmann::json& reply) {
    auto it = reply.find("progressPercentage");
    if (it == reply.end() || !it->is_number()) return 0;
    return static_cast<std::int64_t>(it->get<double>());
}

bool isProgress(const std::optional<nlohmann::json>& reply) {
    if (!reply || !reply->is_object()) return false;
    auto it = reply->find("status");
    return it != reply->end() && it->is_string() && it->get<std::string>() == "progress";
}

std::int64_t wholeSeconds(fp::Date d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
}

void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The one plain file below a fetch's own folder (links are not followed),
// which the engine writes while the download runs; nothing before it made one.
std::optional<fs::path> fileBeingWritten(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        if (it->is_regular_file(ec)) return it->path();
    }
    return std::nullopt;
}

// Copies the file `from` to the new file `to` (private to this user): the
// kernel copies the bytes (a closing program waits for this copy, so it
// costs no more calls than it must); plain reads and writes where it cannot.
void copyContents(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ec.assign(errno, std::generic_category());
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ec.assign(errno, std::generic_category());
        ::close(in);
        return;
    }
    bool inKernel = true;
    std::vector<char> buf;
    for (;;) {
        ssize_t n = -1;
        if (inKernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                inKernel = false;
                buf.resize(std::size_t{1} << 20);
                continue;
            }
        } else {
            n = ::read(in, buf.data(), buf.size());
            if (n > 0 && ::write(out, buf.data(), static_cast<std::size_t>(n)) != n) n = -1;
        }
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ec.assign(errno ? errno : EIO, std::generic_category());
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && !ec) ec.assign(errno, std::generic_category());
}

// Takes new contents (or makes an empty folder) at a fresh path in the
// temporary folder; the path, or the error to report.
std::variant<fs::path, fp::Error> stageCopy(const std::optional<fs::path>& tempURL,
                                            const std::optional<fs::path>& contents) {
    if (!tempURL) return fp::posixError(ENOENT, "the domain has no temporary folder");
    fs::path local = *tempURL / uniqueText();
    std::error_code ec;
    // The host changes no file it handed over before the answer (see
    // ReplicatedExtension::createItem): a link takes its bytes without a
    // copy, where both names lie on one file system.
    if (contents && ::linkat(AT_FDCWD, contents->c_str(), AT_FDCWD, local.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return local;
    if (contents)
        copyContents(*contents, local, ec);
    else
        fs::create_directories(local, ec);
    if (ec) {
        removeQuietly(local);
        return fp::posixError(ec.value(), ec.message());
    }
    return local;
}

} // namespace

DomainParts parseDomainIdentifier(const std::string& identifier) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = identifier.find('.', start);
        parts.push_back(identifier.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2) return {};
    return DomainParts{parts[parts.size() - 2], parts.back() == "rw"};
}

const orbisk::oslog::Logger& extensionLogger() {
    static const orbisk::oslog::Logger logger("com.kestrune.tarnwell", "TarnwellFileProvider");
    return logger;
}

std::string uniqueText() {
    static std::atomic<std::uint64_t> counter{0};
    // A generator per thread, seeded once from the random device: making the
    // device for every name cost several microseconds (more on virtual
    // machines), twice on the way of every fetch.
    thread_local std::mt19937_64 bits = [] {
        std::random_device rd;
        std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seed);
    }();
    const std::uint64_t a = bits();
    const std::uint64_t b = bits();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%016llX-%016llX-%llu", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(counter++));
    return buf;
}

std::shared_ptr<KestruneFileProvider> KestruneFileProvider::create(const fp::Domain& domain,
                                                                   std::shared_ptr<KvClient> client,
                                                                   std::shared_ptr<fp::Manager> manager) {
    std::shared_ptr<KestruneFileProvider> p(new KestruneFileProvider(std::move(client)));
    p->storage = std::make_shared<ExpiringCache<ItemList>>(1000);
    p->itemStorage = std::make_shared<ExpiringCache<ItemRef>>(1000);
    p->emptyCaches();
    p->client_->setKvMessagesName("kvclient");
    if (!manager) manager = fp::Manager::forDomain(domain);
    auto parts = parseDomainIdentifier(domain.identifier);
    p->domain = parts.driveId;
    p->writableRoot = parts.writableRoot;
    if (manager) {
        auto temp = manager->temporaryDirectory();
        if (auto* path = std::get_if<fs::path>(&temp)) p->tempURL = *path;
    }
    p->client_->port(p->domain);
    return p;
}

void KestruneFileProvider::emptyCaches() {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    ++cacheGeneration_;
    if (storage) storage->removeAll();
    if (itemStorage) itemStorage->removeAll();
}

std::uint64_t KestruneFileProvider::cacheGeneration() const {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return cacheGeneration_;
}

bool KestruneFileProvider::cacheListing(std::uint64_t generation, const fp::ItemIdentifier& container,
                                        const std::shared_ptr<const ItemList>& list) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (generation != cacheGeneration_) return false;
    if (itemStorage) {
        // Items stored one after the other push out the ones stored before
        // once the cache is full: of a long list only the last items stay,
        // as many different ones as the cache keeps, so only those are stored.
        std::set<std::string_view> kept;
        auto first = list->end();
        while (first != list->begin() && kept.size() < itemStorage->limit()) kept.insert((*--first)->itemID());
        for (auto item = first; item != list->end(); ++item)
            itemStorage->set(domain + "-" + std::string((*item)->itemID()), *item, kCacheLifetime);
    }
    if (storage) storage->set(domain + "-" + container, list, kCacheLifetime);
    return true;
}

void KestruneFileProvider::invalidate() { extensionLogger()("INVALIDATE %{public}s", domain); }

fp::ProgressPtr KestruneFileProvider::item(const fp::ItemIdentifier& identifier, fp::ItemCompletion completion) {
    auto progress = std::make_shared<fp::Progress>(1);
    progress->setCompletedUnitCount(1);
    auto done = once<fp::ItemPtr, std::optional<fp::Error>>(std::move(completion));
    if (identifier == fp::kTrashContainerItemIdentifier) {
        done(KestruneFileProviderItem::trash(identifier, domain, writableRoot), std::nullopt);
        return progress;
    }
    if (identifier == fp::kRootContainerItemIdentifier) {
        done(KestruneFileProviderItem::root(domain, writableRoot), std::nullopt);
        return progress;
    }
    if (itemStorage) {
        if (auto hit = itemStorage->get(domain + "-" + identifier)) {
            done(*hit, std::nullopt);
            return progress;
        }
    }
    auto self = shared_from_this();
    client_->itemJSON(identifier, domain, [self, identifier, done](const std::string& text, const KvClientResult&) {
        if (text.empty()) return done(nullptr, fp::serverUnreachableError());
        if (text == "{}") return done(nullptr, fp::errorForNonExistentItem(identifier));
        extensionLogger()("itemJSON %{public}s", text);
        auto record = parseReply(text);
        auto item = record ? KestruneFileProviderItem::fromJSON(*record, self->domain, self->writableRoot) : nullptr;
        if (!item) return done(nullptr, fp::serverUnreachableError());
        done(item, std::nullopt);
    });
    return progress;
}

std::shared_ptr<fp::Enumerator> KestruneFileProvider::enumerator(const fp::ItemIdentifier& container) {
    extensionLogger()("Create enumerator for %{public}s", container);
    auto e = std::make_shared<KestruneFileProviderItemEnumerator>();
    e->writableRoot = writableRoot;
    e->itemID = container;
    e->domain = domain;
    e->provider = shared_from_this();
    return e;
}

// A fetch folder serves this many fetches before it is removed, which bounds
// the empty folders of fetched paths left in it.
constexpr int kFetchFolderUses = 64;
// Idle fetch folders kept at most; more fetches at once make folders that
// are removed after their fetch.
constexpr std::size_t kIdleFetchFolders = 8;

KestruneFileProvider::~KestruneFileProvider() {
    for (const auto& folder : idleFetchFolders_) removeQuietly(folder.path);
}

std::optional<KestruneFileProvider::FetchFolder> KestruneFileProvider::takeFetchFolder(std::error_code& ec) {
    {
        std::lock_guard<std::mutex> lock(fetchFoldersMutex_);
        if (!idleFetchFolders_.empty()) {
            FetchFolder folder = std::move(idleFetchFolders_.back());
            idleFetchFolders_.pop_back();
            ++folder.uses;
            return folder;
        }
    }
    FetchFolder folder{*tempURL / ("fetch-" + uniqueText()), 0};
    fs::create_directories(folder.path, ec);
    if (ec) return std::nullopt;
    return folder;
}

void KestruneFileProvider::returnFetchFolder(FetchFolder folder) {
    if (folder.uses + 1 < kFetchFolderUses) {
        std::lock_guard<std::mutex> lock(fetchFoldersMutex_);
        if (idleFetchFolders_.size() < kIdleFetchFolders) {
            idleFetchFolders_.push_back(std::move(folder));
            return;
        }
    }
    removeQuietly(folder.path);
}

fp::ProgressPtr KestruneFileProvider::fetchContents(const fp::ItemIdentifier& identifier,
                                                    std::optional<fp::ItemVersion>, fp::FetchCompletion completion) {
    extensionLogger()("fetchContents %{public}s", identifier);
    auto progress = std::make_shared<fp::Progress>(100);
    auto done = once<std::optional<fs::path>, fp::ItemPtr, std::optional<fp::Error>>(std::move(completion));
    if (!tempURL) {
        done(std::nullopt, nullptr, fp::posixError(ENOENT, "the domain has no temporary folder"));
        return progress;
    }
    // Each fetch downloads into a folder of its own, so two fetches of one
    // item never share a file.
    std::error_code ec;
    auto folder = takeFetchFolder(ec);
    if (!folder) {
        done(std::nullopt, nullptr, fp::posixError(ec.value(), ec.message()));
        return progress;
    }
    auto self = shared_from_this();
    fs::path temp = *tempURL;
    const fs::path toFolder = folder->path;
    client_->fetchItem(identifier, toFolder.string(), domain,
                       [self, identifier, progress, done, folder = *folder, toFolder,
                        temp](const std::string& text, const KvClientResult&) -> int {
        extensionLogger()("fetchContents Completion Handler %{public}s", identifier);
        if (text.empty()) {
            extensionLogger()("fetchContents error");
            removeQuietly(toFolder);
            done(std::nullopt, nullptr, fp::serverUnreachableError());
            return 0;
        }
        auto reply = parseReply(text);
        if (isProgress(reply)) {
            // The engine writes the contents in order into a file of this
            // fetch's own folder: the host may read what has arrived.
            if (!progress->fileURL())
                if (auto arriving = fileBeingWritten(toFolder)) progress->setFileURL(*arriving);
            progress->setCompletedUnitCount(percentOf(*reply));
            return 1;
        }
        bool success = reply && reply->is_object() && reply->contains("status") && (*reply)["status"] == "success";
        if (!success) {
            removeQuietly(toFolder);
            done(std::nullopt, nullptr,
                 text == "{}" ? fp::errorForNonExistentItem(identifier) : fp::serverUnreachableError());
            return 0;
        }
        progress->setCompletedUnitCount(90);
        const nlohmann::json record = reply->contains("item") ? (*reply)["item"] : nlohmann::json();
        auto item = KestruneFileProviderItem::fromJSON(record, self->domain, self->writableRoot);
        auto path = record.is_object() && record.contains("path") && record["path"].is_string()
                        ? std::optional<std::string>(record["path"].get<std::string>())
                        : std::nullopt;
        if (!item || !path) {
            removeQuietly(toFolder);
            done(std::nullopt, nullptr, fp::serverUnreachableError());
            return 0;
        }
        // The engine wrote the file at the folder's text followed by the
        // record's path; take it only when that lies inside the folder and
        // is a plain file.
        fs::path written = toFolder.string() + *path;
        std::error_code ec;
        if (!fp::isStrictlyInside(toFolder, written) || !fs::is_regular_file(fs::symlink_status(written, ec))) {
            removeQuietly(toFolder);
            done(std::nullopt, nullptr, fp::posixError(EACCES, "fetched file outside the temporary folder"));
            return 0;
        }
        fs::path handed = temp / ("fetched-" + uniqueText());
        fs::rename(written, handed, ec);
        if (ec) {
            removeQuietly(toFolder);
            done(std::nullopt, nullptr, fp::posixError(ec.value(), ec.message()));
            return 0;
        }
        extensionLogger()("fetchContents complete: %{public}s", "file://" + handed.string());
        done(handed, item, std::nullopt);
        progress->setCompletedUnitCount(100);
        // The emptied download folder is handed back after the file: the
        // reader waiting for it does not wait for that.
        self->returnFetchFolder(folder);
        return 0;
    });
    return progress;
}

fp::ProgressPtr KestruneFileProvider::createItem(fp::ItemPtr itemTemplate, fp::ItemFieldSet,
                                                 std::optional<fs::path> contents, fp::ChangeCompletion completion) {
    auto progress = std::make_shared<fp::Progress>(100);
    auto done = once<fp::ItemPtr, fp::ItemFieldSet, bool, std::optional<fp::Error>>(std::move(completion));
    auto staged = stageCopy(tempURL, contents);
    if (auto* err = std::get_if<fp::Error>(&staged)) {
        done(nullptr, 0, false, *err);
        return progress;
    }
    fs::path local = std::get<fs::path>(staged);
    if (itemTemplate->filename() == "Icon\r") {
        removeQuietly(local);
        done(itemTemplate, 0, false, std::nullopt);
        progress->setCompletedUnitCount(100);
        return progress;
    }
    auto self = shared_from_this();
    auto parent = itemTemplate->parentItemIdentifier();
    // A new file given a mode (or made executable) before its first
    // upload: the engine keeps the mode once the file is stored.
    std::optional<int> mode;
    if (itemTemplate->contentType() != fp::ContentType::directory &&
        (itemTemplate->permissions() || (itemTemplate->fileSystemFlags() & fp::kUserExecutable) != 0))
        mode = modeOf(*itemTemplate);
    client_->uploadItem(local.string(), parent, itemTemplate->filename(), itemTemplate->contentModificationDate(),
                        domain,
                        [self, progress, done, local, parent, mode](const std::optional<std::string>& text,
                                                                    const KvClientResult& error) -> int {
        if (error || !text || text->empty() || *text == "{}") {
            removeQuietly(local);
            done(nullptr, 0, false, fp::serverUnreachableError());
            return 0;
        }
        auto reply = parseReply(*text);
        if (isProgress(reply)) {
            progress->setCompletedUnitCount(percentOf(*reply));
            return 1;
        }
        removeQuietly(local);  // the engine has read the upload
        auto item = reply ? KestruneFileProviderItem::fromJSON(*reply, self->domain, self->writableRoot) : nullptr;
        if (!item) {
            // "ok": the engine knows no such parent folder.
            done(nullptr, 0, false,
                 *text == "ok" ? fp::errorForNonExistentItem(parent) : fp::serverUnreachableError());
            return 0;
        }
        self->emptyCaches();
        if (mode) {
            self->client_->updateItem(
                item->itemIdentifier(), parent, item->filename(), std::nullopt, mode, self->domain,
                [self, progress, done, item](const std::optional<std::string>& text, const KvClientResult&) -> int {
                    auto record = text ? parseReply(*text) : std::nullopt;
                    auto kept = record ? KestruneFileProviderItem::fromJSON(*record, self->domain, self->writableRoot)
                                       : nullptr;
                    // The bytes are stored either way; without the engine's
                    // answer the file shows the mode it was stored with.
                    if (!kept) extensionLogger()("createItem: the mode of %{public}s was not kept", item->filename());
                    progress->setCompletedUnitCount(100);
                    done(kept ? kept : item, 0, false, std::nullopt);
                    return 0;
                });
            return 0;
        }
        progress->setCompletedUnitCount(100);
        done(item, 0, false, std::nullopt);
        return 0;
    });
    return progress;
}

fp::ProgressPtr KestruneFileProvider::deleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion, bool,
                                                 fp::DeleteCompletion completion) {
    auto progress = std::make_shared<fp::Progress>(100);
    progress->setTotalUnitCount(100);
    auto done = once<std::optional<fp::Error>>(std::move(completion));
    auto self = shared_from_this();
    client_->deleteItem(identifier, false, domain, [self, done](const KvClientResult& error) -> int {
        if (error) {
            done(toError(*error));
        } else {
            self->emptyCaches();  // listings must not show the item any more
            done(std::nullopt);
        }
        return 0;
    });
    return progress;
}

fp::ProgressPtr KestruneFileProvider::modifyItem(fp::ItemPtr item, fp::ItemVersion, fp::ItemFieldSet fields,
                                                 std::optional<fs::path> contents, fp::ChangeCompletion completion) {
    const auto& log = extensionLogger();
    log("modifyItem: %{public}s", item->filename());
    if (fields & fp::kFieldContentModificationDate) log("\tcontentModificationDate");
    if (fields & fp::kFieldContents) log("\tcontents");
    if (fields & fp::kFieldCreationDate) log("\tcreationDate");
    if (fields & fp::kFieldLastUsedDate) log("\tlastusedDate");
    if (fields & fp::kFieldFileSystemFlags) log("\tfileSystemFlags");

    auto progress = std::make_shared<fp::Progress>(100);
    auto done = once<fp::ItemPtr, fp::ItemFieldSet, bool, std::optional<fp::Error>>(std::move(completion));
    auto self = shared_from_this();
    const fp::ItemIdentifier id = item->itemIdentifier();

    // Row 1: fetch the item's current record.
    if (fields == fp::kFieldLastUsedDate) {
        const bool lastUse = true;
        client_->itemJSON(id, domain, [self, item, id, lastUse, done](const std::string& text, const KvClientResult&) {
            if (text.empty()) return done(item, 0, false, fp::serverUnreachableError());
            if (text == "{}") return done(item, 0, false, fp::errorForNonExistentItem(id));
            auto record = parseReply(text);
            extensionLogger()("itemJSON %{public}s", text);
            auto fresh = record ? KestruneFileProviderItem::fromJSON(*record, self->domain, self->writableRoot) : nullptr;
            if (!fresh) return done(item, 0, false, fp::serverUnreachableError());
            if (lastUse) {
                if (auto used = item->lastUsedDate()) fresh->aTime = *used;
            }
            done(fresh, 0, false, std::nullopt);
        });
        return progress;
    }

    // Row 3: a move to the trash deletes the item.
    if ((fields & fp::kFieldParentItemIdentifier) && item->parentItemIdentifier() == fp::kTrashContainerItemIdentifier) {
        client_->deleteItem(id, false, domain, [self, done](const KvClientResult& error) -> int {
            self->emptyCaches();
            done(nullptr, 0, false, error ? std::optional<fp::Error>(toError(*error)) : std::nullopt);
            return 0;
        });
        return progress;
    }

    // Row 4: extended attributes alone are accepted without the engine.
    if (fields == fp::kFieldExtendedAttributes) {
        done(item, 0, false, std::nullopt);
        return progress;
    }

    // Row 5: new contents.
    if (fields & fp::kFieldContents) {
        if (!contents) {
            done(nullptr, 0, false, fp::posixError(EINVAL, "new contents without a file"));
            return progress;
        }
        auto staged = stageCopy(tempURL, contents);
        if (auto* err = std::get_if<fp::Error>(&staged)) {
            done(nullptr, 0, false, *err);
            return progress;
        }
        fs::path local = std::get<fs::path>(staged);
        client_->uploadItem(local.string(), item->parentItemIdentifier(), item->filename(),
                            item->contentModificationDate(), domain,
                            [self, item, progress, done, local](const std::optional<std::string>& text,
                                                                const KvClientResult& error) -> int {
            progress->setCompletedUnitCount(100);
            if (error || !text || text->empty() || *text == "{}") {
                removeQuietly(local);
                done(nullptr, 0, false, fp::serverUnreachableError());
                return 0;
            }
            auto reply = parseReply(*text);
            if (isProgress(reply)) {
                progress->setCompletedUnitCount(percentOf(*reply));
                return 1;
            }
            removeQuietly(local);
            if (!reply || !reply->is_object()) {
                done(nullptr, 0, false,
                     *text == "ok" ? fp::errorForNonExistentItem(item->parentItemIdentifier())
                                   : fp::serverUnreachableError());
                return 0;
            }
            nlohmann::json record = *reply;
            if (auto used = item->lastUsedDate()) record["atime"] = wholeSeconds(*used);
            if (auto modified = item->contentModificationDate()) record["mtime"] = wholeSeconds(*modified);
            auto fresh = KestruneFileProviderItem::fromJSON(record, self->domain, true);
            if (!fresh) {
                done(nullptr, 0, false, fp::serverUnreachableError());
                return 0;
            }
            if (auto modified = item->contentModificationDate()) fresh->mTime = *modified;
            self->emptyCaches();
            done(fresh, 0, false, std::nullopt);
            return 0;
        });
        return progress;
    }

    // Row 6: rename, move, new modification date or new permissions (the
    // engine keeps a date and a mode the user set).
    if (fields & (fp::kFieldFilename | fp::kFieldParentItemIdentifier | fp::kFieldContentModificationDate |
                  fp::kFieldFileSystemFlags)) {
        std::optional<fp::Date> when;
        if (fields & fp::kFieldContentModificationDate)
            when = item->contentModificationDate().value_or(orbisk::clock().wall_now());
        std::optional<int> mode;
        if (fields & fp::kFieldFileSystemFlags) mode = modeOf(*item);
        const bool renames = fields & fp::kFieldFilename, moves = fields & fp::kFieldParentItemIdentifier;
        const std::string wantedName = item->filename();
        const fp::ItemIdentifier wantedParent = item->parentItemIdentifier();
        const bool folder = item->contentType() == fp::ContentType::directory;
        client_->updateItem(id, wantedParent, wantedName, when, mode, domain,
                            [self, id, progress, done, renames, moves, wantedName, wantedParent, folder](
                                const std::optional<std::string>& text, const KvClientResult&) -> int {
            progress->setCompletedUnitCount(100);
            if (text && *text == "{}") {
                done(nullptr, 0, false, fp::errorForNonExistentItem(id));
                return 0;
            }
            if (!text || text->empty()) {
                done(nullptr, 0, false, fp::serverUnreachableError());
                return 0;
            }
            auto record = parseReply(*text);
            auto fresh = record ? KestruneFileProviderItem::fromJSON(*record, self->domain, self->writableRoot) : nullptr;
            if (!fresh) {
                done(nullptr, 0, false, fp::serverUnreachableError());
                return 0;
            }
            self->emptyCaches();
            // The engine answers a rename it could not carry out with the
            // item as it was. A folder is then copied and deleted by the
            // caller (EXDEV), as across file systems; a file's rename failed.
            if ((renames && fresh->filename() != wantedName) || (moves && fresh->parentItemIdentifier() != wantedParent)) {
                extensionLogger()("modifyItem: the engine kept %{public}s", fresh->filename());
                done(nullptr, 0, false,
                     folder ? fp::posixError(EXDEV, "the drive does not move this folder as a whole")
                            : fp::posixError(EIO, "the drive did not rename the item"));
                return 0;
            }
            done(fresh, 0, false, std::nullopt);
            return 0;
        });
        return progress;
    }

    // No row takes this set of fields: say so rather than never answer.
    done(nullptr, 0, false, fp::posixError(ENOTSUP, "this change is not supported"));
    return progress;
}

} // namespace orbisk::kestrune
