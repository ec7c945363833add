// The FUSE host's own cost, over an extension that serves from local files:
//  - `cat` of a 1 GiB file through the mount (first read, so it is fetched)
//    against `cat` of the same file on disk: ratio of throughputs (target
//    >= 0.7 for the host; the engine's download adds its own cost on top);
//  - `ls -l` of folders of 10,000, 100,000 and (unless --quick) 1,000,000
//    items through the mount, first and second time, against the
//    extension's own enumeration, with the growth of the process's peak
//    resident memory over the listing, per entry (the extension's items
//    exist before; what grows is the host's).
// Run as root (or with FUSE allowed); needs /dev/fuse and fusermount3.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_process.h"
#include "platform/fileprovider/host.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using bench_process::Clock;
using bench_process::timed;

namespace {

// An immutable record: nothing changes after construction, so the extension can hand the same
// object to several callers by shared pointer. Folders report a size of 0, not an absent one, and
// the modification date is a default-built value.
class LocalItem final : public fp::Item {
public:
    LocalItem(std::string id, std::string parent, std::string name, bool folder, std::int64_t size)
        : id_(std::move(id)), parent_(std::move(parent)), name_(std::move(name)), folder_(folder), size_(size) {}
    fp::ItemIdentifier itemIdentifier() const override { return id_; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parent_; }
    std::string filename() const override { return name_; }
    fp::ContentType contentType() const override { return folder_ ? fp::ContentType::directory : fp::ContentType::content; }
    std::optional<std::int64_t> documentSize() const override { return size_; }
    std::optional<fp::Date> contentModificationDate() const override { return fp::Date{}; }

private:
    std::string id_, parent_, name_;
    bool folder_;
    std::int64_t size_;
};

// Root: "big.bin" (a local file, copied on fetch like a download) and one
// folder "many<N>" of N small items for each N given.
class LocalExtension final : public fp::ReplicatedExtension {
public:
    // Builds every item up front, so later memory growth does not come from creating these items.
    // `big` must already exist at its full length, because its size is read here once and
    // `fs::file_size` throws on a missing file.
    LocalExtension(fs::path big, fs::path temp, const std::vector<int>& folders)
        : big_(std::move(big)), temp_(std::move(temp)) {
        items_["big"] = std::make_shared<LocalItem>("big", fp::kRootContainerItemIdentifier, "big.bin", false,
                                                    static_cast<std::int64_t>(fs::file_size(big_)));
        for (int n : folders) {
            const std::string folder = "many" + std::to_string(n);
            items_[folder] = std::make_shared<LocalItem>(folder, fp::kRootContainerItemIdentifier, folder, true, 0);
            auto& kids = children_[folder];
            for (int i = 0; i < n; ++i) {
                std::string id = folder + "-" + std::to_string(i);
                auto item = std::make_shared<LocalItem>(id, folder, "f" + std::to_string(i), false, 1);
                // The pointer is copied into the child list before it is moved into `items_`.
                // Swapping the two lines would push a null pointer, since a moved-from
                // `shared_ptr` is empty.
                kids.push_back(item);
                items_[id] = std::move(item);
            }
        }
    }
    // A "many" folder is answered by copying its prepared vector, which copies pointers but not
    // items. Any other id, the root included, falls through to a scan of all items by parent: with
    // sizes 10,000 and 100,000 that walks 110,003 items to find the root's three. An unknown id
    // gives an empty list.
    std::vector<fp::ItemPtr> children(const std::string& folder) const {
        if (auto it = children_.find(folder); it != children_.end()) return it->second;
        std::vector<fp::ItemPtr> out;
        for (auto& [id, item] : items_)
            if (item->parentItemIdentifier() == folder) out.push_back(item);
        return out;
    }
    void invalidate() override {}
    // The root is not stored in `items_`, so it is made on demand with itself as parent. The
    // completion runs before this method returns.
    fp::ProgressPtr item(const fp::ItemIdentifier& id, fp::ItemCompletion c) override {
        if (id == fp::kRootContainerItemIdentifier)
            c(std::make_shared<LocalItem>(id, id, "root", true, 0), std::nullopt);
        else if (auto it = items_.find(id); it != items_.end())
            c(it->second, std::nullopt);
        else
            c(nullptr, fp::errorForNonExistentItem(id));
        return std::make_shared<fp::Progress>(1);
    }
    class Enum final : public fp::Enumerator {
    public:
        // Holds its own copy of the list, so the offsets carried in pages keep their meaning from
        // one page to the next.
        explicit Enum(std::vector<fp::ItemPtr> all) : all_(std::move(all)) {}
        void invalidate() override {}
        void enumerateItems(std::shared_ptr<fp::EnumerationObserver> o, fp::Page page) override {
            auto off = std::max<std::int64_t>(0, page.toInt64());
            // A suggested size below 1 is raised to 1, so that each page moves forward and the
            // paging ends.
            auto size = std::max<std::int64_t>(1, o->suggestedPageSize().value_or(200));
            auto n = static_cast<std::int64_t>(all_.size());
            // With 10,000 items and the default size of 200, offset 0 delivers items 0 to 199 and
            // names 200 as the next page. Offset 9,800 gives `end == n`, so no next page is named.
            // An offset past the end delivers nothing and finishes.
            auto end = std::min(n, off + size);
            if (off < end) o->didEnumerateItems({all_.begin() + off, all_.begin() + end});
            o->finishEnumerating(end < n ? std::optional<fp::Page>(fp::Page::fromOffset(end)) : std::nullopt);
        }
        // The items are fixed, so no change is reported and the caller's anchor is handed straight
        // back.
        void enumerateChanges(std::shared_ptr<fp::ChangeObserver> o, fp::SyncAnchor a) override {
            o->finishEnumeratingChanges(a, false);
        }
        void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> c) override { c(fp::SyncAnchor{"a"}); }

    private:
        std::vector<fp::ItemPtr> all_;
    };
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& c) override {
        return std::make_shared<Enum>(children(c));
    }
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& id, std::optional<fp::ItemVersion>,
                                  fp::FetchCompletion c) override {
        // The counter gives each fetch a fresh name (fetched-1, fetched-2), because `copy_file`
        // without options refuses an existing target. The copy is made before the completion is
        // called, so its cost falls within the fetch.
        auto file = temp_ / ("fetched-" + std::to_string(++fetches_));
        std::error_code ec;
        fs::copy_file(big_, file, ec);
        c(file, items_[id], std::nullopt);
        return std::make_shared<fp::Progress>(100);
    }
    // Creating, modifying and deleting all answer EROFS, which keeps the item maps as the
    // constructor left them.
    fp::ProgressPtr createItem(fp::ItemPtr, fp::ItemFieldSet, std::optional<fs::path>, fp::ChangeCompletion c) override {
        c(nullptr, 0, false, fp::posixError(EROFS));
        return std::make_shared<fp::Progress>(100);
    }
    fp::ProgressPtr modifyItem(fp::ItemPtr, fp::ItemVersion, fp::ItemFieldSet, std::optional<fs::path>,
                               fp::ChangeCompletion c) override {
        c(nullptr, 0, false, fp::posixError(EROFS));
        return std::make_shared<fp::Progress>(100);
    }
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier&, fp::ItemVersion, bool, fp::DeleteCompletion c) override {
        c(fp::posixError(EROFS));
        return std::make_shared<fp::Progress>(100);
    }

private:
    fs::path big_, temp_;
    std::map<std::string, fp::ItemPtr> items_;
    std::map<std::string, std::vector<fp::ItemPtr>> children_;
    int fetches_ = 0;
};

// A "VmRSS" or "VmHWM" line of /proc/self/status, in bytes.
double memoryOf(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // Including the colon makes the key match a whole field name. `stod` skips the padding and
    // stops before the unit, so "VmRSS:  1000 kB" yields 1000 * 1024 = 1,024,000 bytes.
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    // Keep these ascending: the peak read after each listing covers the whole life of the process,
    // so a larger folder listed earlier would mask a smaller one's growth.
    std::vector<int> sizes{10'000, 100'000};
    if (!quick) sizes.push_back(1'000'000);
    if (!fs::exists("/dev/fuse")) {
        std::puts("skipped: /dev/fuse is missing");
        return 0;
    }
    fs::path dir = fs::temp_directory_path() / ("bench-fileprovider-" + std::to_string(::getpid()));
    fs::create_directories(dir / "mnt");
    fs::create_directories(dir / "tmp");
    fs::path big = dir / "big.bin";
    {
        // The inner scope closes the stream, flushing the file before the extension reads its
        // size.
        std::ofstream out(big, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        // A non-zero pattern (7, 38, 69, ...) that repeats every 256 bytes; 1,024 of these 1 MiB
        // chunks make the 1 GiB.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
        for (int i = 0; i < 1024; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    auto ext = std::make_shared<LocalExtension>(big, dir / "tmp", sizes);
    fp::HostOptions o;
    o.mountPoint = dir / "mnt";
    o.stagingFolder = dir / "stage";
    o.fetchFolder = dir / "tmp";
    fp::Host host(ext, o);
    if (auto err = host.mount()) {
        std::printf("skipped: cannot mount: %s\n", err->message.c_str());
        return 0;
    }

    double direct = timed({"cat", big.string()});
    double openOnly = timed({"head", "-c", "1", (dir / "mnt/big.bin").string()});
    double mounted = timed({"cat", (dir / "mnt/big.bin").string()});
    std::printf("open (fetch) alone %.2f s\n", openOnly);
    // Both runs read the same bytes, so direct time over mounted time equals the ratio of
    // throughputs: 0.7 s against 1.0 s prints 0.70.
    std::printf("cat 1 GiB: direct %.2f s, through the mount (fetch + read) %.2f s, ratio %.2f (target >= 0.7)\n",
                direct, mounted, direct / mounted);

    for (int size : sizes) {
        const std::string folder = "many" + std::to_string(size);
        auto start = Clock::now();
        std::size_t n = ext->children(folder).size();
        double own = std::chrono::duration<double>(Clock::now() - start).count();
        // Taken after the temporary list from `children` is gone and before the first `ls`. The
        // host runs inside this process while `ls` is a separate program, so the figures leave out
        // the memory of `ls`. Growth of 50 MB over 100,000 entries prints as 500 bytes each.
        const double before = memoryOf("VmRSS");
        double first = timed({"ls", "-l", (dir / "mnt" / folder).string()});
        double second = timed({"ls", "-l", (dir / "mnt" / folder).string()});
        const double peak = memoryOf("VmHWM");
        std::printf("ls -l of %zu items: first %.3f s, second %.3f s; the extension's own enumeration %.4f s; "
                    "host peak memory %.0f MB, +%.0f bytes per entry over the listing\n",
                    n, first, second, own, peak / 1e6, (peak - before) / static_cast<double>(n));
    }

    // Unmounting comes first so that `remove_all` does not descend into the mounted tree.
    host.unmount();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
