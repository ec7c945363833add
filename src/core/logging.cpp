// Logger configuration of the engine and the logging library's storage.
#include "core/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

INITIALIZE_EASYLOGGINGPP

int next_log_id() {
    static std::atomic<int> counter{0};
    return counter.fetch_add(1);
}

namespace kvlog {

namespace {

constexpr off_t kLogFileLimit = 8 * 1024 * 1024;

// Where lines go when not on standard output: a descriptor, or -1 for
// standard output through the library's own dispatch.
std::atomic<int> log_fd{-1};

// Writes each line, formatted as the logger formats it, to log_fd. The
// library holds its global lock while dispatching, so lines never mix.
class DescriptorSink : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        const int fd = log_fd.load();
        if (fd < 0 || data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
        const el::LogMessage* message = data->logMessage();
        const std::string line = message->logger()->logBuilder()->build(message, true);
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
};

// From now on lines leave through DescriptorSink only.
void use_descriptor(int fd) {
    configure_logging();
    const int previous = log_fd.exchange(fd);
    if (previous > 2) ::close(previous);
    el::Helpers::installLogDispatchCallback<DescriptorSink>("DescriptorSink");
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
}

} // namespace

void send_logs_to_standard_error() { use_descriptor(STDERR_FILENO); }

bool send_logs_to_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogFileLimit) std::rename(path.c_str(), (path + ".1").c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    use_descriptor(fd);
    return fd >= 0;
}

void configure_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The parser drops the backslash before each double quote, so every
        // line is { "time": "...", "logger": "...", "message": "..." }; at the
        // debug level the message stands bare, which lets "json" write objects.
        const char* text =
            "*GLOBAL:\n"
            "TO_STANDARD_OUTPUT = true\n"
            "TO_FILE = false\n"
            "FORMAT = { \"time\\\": \\\"%datetime\\\", \\\"logger\\\": \\\"%logger\\\", \\\"message\\\": \\\"%msg\\\"}\n"
            "\n"
            "*DEBUG:\n"
            "ENABLED = true\n"
            "FORMAT = { \"time\\\": \\\"%datetime\\\", \\\"logger\\\": \\\"%logger\\\", \\\"message\\\": %msg }\n";
        el::Configurations conf;
        conf.setToDefault();
        conf.parseFromText(text);
        el::Loggers::getLogger("http");
        el::Loggers::getLogger("info");
        el::Loggers::getLogger("json");
        el::Loggers::reconfigureAllLoggers(conf);
    });
}

} // namespace kvlog
