// The random file-system exerciser: the operations, the copy in memory they
// are checked against, and the report of the first difference.
#include "support/fs_exerciser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>

namespace orbisk_test {

namespace {

struct Descriptor {
    int fd = -1;
    std::string name;
    bool readable = false, writable = false, append = false;
    std::string how;  // the flags as text, for the log
};

class Exerciser {
public:
    explicit Exerciser(const ExerciserOptions& o) : opt_(o), rng_(o.seed) {
        model_ = o.files;
        for (auto& [name, bytes] : o.files) names_.push_back(name);
    }

    ExerciserResult run() {
        ExerciserResult result;
        for (int i = 0; i < opt_.operations && !names_.empty(); ++i) {
            std::string failed = step();
            if (!failed.empty()) {
                result.ok = false;
                result.failedAt = i;
                std::ostringstream s;
                s << "seed " << opt_.seed << ", operation " << i << " (" << (log_.empty() ? "" : log_.back())
                  << "): " << failed << "\n  the operations before it:";
                for (std::size_t k = log_.size() > 9 ? log_.size() - 9 : 0; k + 1 < log_.size(); ++k)
                    s << "\n    " << log_[k];
                result.failure = s.str();
                break;
            }
        }
        // Every descriptor is closed, the failed run's too; a close that
        // fails is a failure of its own when none came before.
        while (!open_.empty()) {
            std::string failed = closeOne(open_.size() - 1);
            if (!failed.empty() && result.ok) {
                result.ok = false;
                result.failedAt = opt_.operations;
                result.failure = "seed " + std::to_string(opt_.seed) + ", final " + log_.back() + ": " + failed;
            }
        }
        result.expected = model_;
        result.log = log_;
        return result;
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    bool chance(unsigned percent) { return pick(100) < percent; }
    std::string path(const std::string& name) const { return (opt_.folder / name).string(); }
    static std::string sys(const std::string& what) { return what + " failed: " + std::strerror(errno); }

    std::string bytes(std::size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>('a' + pick(26));
        return out;
    }

    // A descriptor on `name` that can `want` ("r", "w" or "a"), opened when
    // there is none; its index, or the failure in *failed.
    std::optional<std::size_t> descriptorFor(const std::string& name, char want, std::string* failed) {
        std::vector<std::size_t> fit;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const Descriptor& d = open_[i];
            if (d.name != name) continue;
            if ((want == 'r' && d.readable) || (want == 'w' && d.writable && !d.append) || (want == 'a' && d.append))
                fit.push_back(i);
        }
        if (!fit.empty()) return fit[pick(static_cast<unsigned>(fit.size()))];
        if (static_cast<int>(open_.size()) >= opt_.maxDescriptors) {
            *failed = closeOne(pick(static_cast<unsigned>(open_.size())));
            if (!failed->empty()) return std::nullopt;
        }
        int flags = want == 'r' ? (chance(50) ? O_RDONLY : O_RDWR) : want == 'w' ? (chance(50) ? O_WRONLY : O_RDWR)
                                                                                 : O_WRONLY | O_APPEND;
        *failed = openOne(name, flags);
        if (!failed->empty()) return std::nullopt;
        return open_.size() - 1;
    }

    std::string openOne(const std::string& name, int flags) {
        Descriptor d;
        d.name = name;
        int mode = flags & O_ACCMODE;
        d.readable = mode != O_WRONLY;
        d.writable = mode != O_RDONLY;
        d.append = flags & O_APPEND;
        d.how = std::string(mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR") +
                (flags & O_APPEND ? "|O_APPEND" : "") + (flags & O_TRUNC ? "|O_TRUNC" : "");
        log_.push_back("open(" + name + ", " + d.how + ") as #" + std::to_string(next_));
        d.fd = ::open(path(name).c_str(), flags | O_CLOEXEC);
        if (d.fd < 0) return sys("open");
        if (flags & O_TRUNC) model_[name].clear();
        d.how = "#" + std::to_string(next_++);
        open_.push_back(d);
        return {};
    }

    std::string closeOne(std::size_t i) {
        Descriptor d = open_[i];
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        log_.push_back("close(" + d.how + " on " + d.name + ")");
        if (::close(d.fd) != 0) return sys("close");
        return {};
    }

    std::string step() {
        const std::string name = names_[pick(static_cast<unsigned>(names_.size()))];
        std::string& model = model_[name];
        std::string failed;
        switch (pick(12)) {
        case 0: {  // a descriptor of any kind, O_TRUNC now and then
            static const int kinds[] = {O_RDONLY, O_RDWR, O_WRONLY, O_RDWR | O_APPEND, O_WRONLY | O_TRUNC,
                                        O_RDWR | O_TRUNC};
            if (static_cast<int>(open_.size()) >= opt_.maxDescriptors) return closeOne(pick(static_cast<unsigned>(open_.size())));
            return openOne(name, kinds[pick(6)]);
        }
        case 1:
            if (open_.empty()) return {};
            return closeOne(pick(static_cast<unsigned>(open_.size())));
        case 2:
        case 3: {  // a write anywhere, past the end leaves a hole
            auto i = descriptorFor(name, 'w', &failed);
            if (!i) return failed;
            std::size_t end = model.size() + (chance(30) ? pick(65'536) : 0);
            std::size_t off = std::min<std::size_t>(pick(static_cast<unsigned>(end + 1)), opt_.maxSize - 1);
            std::string data = bytes(1 + pick(std::min<unsigned>(32'768, static_cast<unsigned>(opt_.maxSize - off))));
            log_.push_back("pwrite(" + open_[*i].how + " on " + name + ", " + std::to_string(data.size()) + " at " +
                           std::to_string(off) + ") over " + std::to_string(model.size()) + " bytes");
            ssize_t n = ::pwrite(open_[*i].fd, data.data(), data.size(), static_cast<off_t>(off));
            if (n != static_cast<ssize_t>(data.size())) return n < 0 ? sys("pwrite") : "pwrite wrote " + std::to_string(n);
            if (model.size() < off + data.size()) model.resize(off + data.size(), '\0');
            model.replace(off, data.size(), data);
            return checkSize(*i);
        }
        case 4: {  // an append
            auto i = descriptorFor(name, 'a', &failed);
            if (!i) return failed;
            if (model.size() >= opt_.maxSize) return {};
            std::string data = bytes(1 + pick(std::min<unsigned>(8'192, static_cast<unsigned>(opt_.maxSize - model.size()))));
            log_.push_back("append(" + open_[*i].how + " on " + name + ", " + std::to_string(data.size()) +
                           ") to " + std::to_string(model.size()) + " bytes");
            ssize_t n = ::write(open_[*i].fd, data.data(), data.size());
            if (n != static_cast<ssize_t>(data.size())) return n < 0 ? sys("write") : "write wrote " + std::to_string(n);
            model += data;
            return checkSize(*i);
        }
        case 5:
        case 6: {  // a read, checked
            auto i = descriptorFor(name, 'r', &failed);
            if (!i) return failed;
            std::size_t off = pick(static_cast<unsigned>(model.size() + 2'000));
            std::size_t len = 1 + pick(65'536);
            log_.push_back("pread(" + open_[*i].how + " on " + name + ", " + std::to_string(len) + " at " +
                           std::to_string(off) + ") of " + std::to_string(model.size()) + " bytes");
            std::string got(len, '\0');
            std::size_t have = 0;
            while (have < len) {
                ssize_t n = ::pread(open_[*i].fd, got.data() + have, len - have, static_cast<off_t>(off + have));
                if (n < 0) return sys("pread");
                if (n == 0) break;
                have += static_cast<std::size_t>(n);
            }
            got.resize(have);
            std::string want = off < model.size() ? model.substr(off, len) : std::string();
            if (got != want) return "read " + first_difference(want, got) + " (offset " + std::to_string(off) + ")";
            return {};
        }
        case 7: {  // a cut through a descriptor, down or up
            auto i = descriptorFor(name, 'w', &failed);
            if (!i) return failed;
            std::size_t to = chance(60) ? pick(static_cast<unsigned>(model.size() + 1))
                                        : std::min<std::size_t>(model.size() + pick(65'536), opt_.maxSize);
            log_.push_back("ftruncate(" + open_[*i].how + " on " + name + ", " + std::to_string(to) + ") from " +
                           std::to_string(model.size()));
            if (::ftruncate(open_[*i].fd, static_cast<off_t>(to)) != 0) return sys("ftruncate");
            model.resize(to, '\0');
            return checkSize(*i);
        }
        case 8: {  // a cut of the path
            std::size_t to = chance(60) ? pick(static_cast<unsigned>(model.size() + 1))
                                        : std::min<std::size_t>(model.size() + pick(65'536), opt_.maxSize);
            log_.push_back("truncate(" + name + ", " + std::to_string(to) + ") from " + std::to_string(model.size()));
            if (::truncate(path(name).c_str(), static_cast<off_t>(to)) != 0) return sys("truncate");
            model.resize(to, '\0');
            return {};
        }
        case 9: {  // the size through a descriptor
            if (open_.empty()) return {};
            std::size_t i = pick(static_cast<unsigned>(open_.size()));
            log_.push_back("fstat(" + open_[i].how + " on " + open_[i].name + ")");
            return checkSize(i);
        }
        case 10: {  // the size through the path
            log_.push_back("stat(" + name + ")");
            struct stat st{};
            if (::stat(path(name).c_str(), &st) != 0) return sys("stat");
            if (static_cast<std::size_t>(st.st_size) != model.size())
                return "size " + std::to_string(st.st_size) + ", expected " + std::to_string(model.size());
            return {};
        }
        default: {  // the whole file through a descriptor of its own
            log_.push_back("read whole " + name + " of " + std::to_string(model.size()) + " bytes");
            int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return sys("open");
            std::string got;
            char buf[65'536];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            int err = n < 0 ? errno : 0;
            if (::close(fd) != 0 && !err) err = errno;
            if (err) return std::string("read whole failed: ") + std::strerror(err);
            if (got != model) return first_difference(model, got);
            return {};
        }
        }
    }

    std::string checkSize(std::size_t i) {
        struct stat st{};
        if (::fstat(open_[i].fd, &st) != 0) return sys("fstat");
        const std::size_t want = model_[open_[i].name].size();
        if (static_cast<std::size_t>(st.st_size) != want)
            return "fstat size " + std::to_string(st.st_size) + ", expected " + std::to_string(want);
        return {};
    }

    const ExerciserOptions& opt_;
    std::mt19937 rng_;
    std::map<std::string, std::string> model_;
    std::vector<std::string> names_;
    std::vector<Descriptor> open_;
    std::vector<std::string> log_;
    int next_ = 1;
};

} // namespace

ExerciserResult run_exerciser(const ExerciserOptions& options) { return Exerciser(options).run(); }

std::string first_difference(const std::string& expected, const std::string& got) {
    if (expected == got) return {};
    std::size_t i = 0;
    while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
    std::ostringstream s;
    s << got.size() << " bytes where " << expected.size() << " were expected, first difference at byte " << i;
    if (i < got.size() && got[i] == '\0') {
        std::size_t zeros = i;
        while (zeros < got.size() && got[zeros] == '\0') ++zeros;
        s << " (" << zeros - i << " NUL bytes there)";
    }
    return s.str();
}

int exerciser_operations(int fallback) {
    const char* v = std::getenv("ORBISK_FSX_OPERATIONS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

std::vector<unsigned> exerciser_seeds(std::vector<unsigned> fallback) {
    const char* v = std::getenv("ORBISK_FSX_SEEDS");
    if (!v || !*v) return fallback;
    std::vector<unsigned> seeds;
    std::stringstream s(v);
    for (std::string item; std::getline(s, item, ',');)
        if (!item.empty()) seeds.push_back(static_cast<unsigned>(std::strtoul(item.c_str(), nullptr, 10)));
    return seeds.empty() ? fallback : seeds;
}

} // namespace orbisk_test
