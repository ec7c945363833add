// Benchmarks of the drive cache database, each against a reference measured
// in the same run:
//  1. update_dir of a 100,000-entry listing into an empty drive, against a bare
//     SQLite loop inserting the same rows into the same FILES table (with its
//     two indexes) with one prepared statement in one transaction; then the
//     same listing with 1% of the entries changed.
//  2. get_dir of a 10,000-row folder in a table of 1,000,000 rows, against the
//     same folder in a table of 10,000 rows, with the query plan.
//  3. The memory a drive holds per listed entry: a folder of N objects as a
//     bucket lists them (pages of 1,000, entity tags, modes) merged page by
//     page as a mount's first listing merges it, then listed again; heap
//     bytes in use and resident memory grown per entry, and the times
//     against the bare SQLite loop of the same rows.
//
// Usage: bench_files_db [rows=update,get,memory] [entries=N (100000): the memory row's folder]
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cache/files_db.h"
#include "core/logging.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process (all threads), which a busy machine disturbs less than wall time.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

fs::path make_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "orbisk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

std::vector<RepoObject> make_listing(size_t n) {
    std::vector<RepoObject> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        RepoObject r;
        r.name = "file-" + std::to_string(i) + ".dat";
        r.id = "remote-id-" + std::to_string(i);
        r.parent_id = "folder-id";
        r.size = static_cast<int64_t>(1000 + i);
        r.mtime = 1'600'000'000;
        r.permissions = 493;
        items.push_back(std::move(r));
    }
    return items;
}

std::unique_ptr<FilesDB> open_store(const fs::path& folder) {
    // The opening messages go to the console; keep them out of the figures.
    std::fflush(stdout);
    return std::make_unique<FilesDB>(folder.string(), std::wstring(), folder.string() + "/", "", nullptr,
                                     std::map<std::string, std::string>());
}

void exec_or_die(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "bench: %s\n", error ? error : "?");
        std::abort();
    }
}

const char* const kCreateFiles =
    "CREATE TABLE IF NOT EXISTS FILES(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir INTEGER,dirty "
    "INTEGER,id TEXT NOT NULL, last_poll INTEGER default 0, operation TEXT, cached_size INTEGER default 0, cache_file "
    "TEXT,permissions INTEGER,sync_state INTEGER default 0,symlink INTEGER default 0,deleted INTEGER default 0, "
    "parent_id TEXT NOT NULL, etag TEXT);"
    "CREATE INDEX IF NOT EXISTS \"FILES_index_id\" ON \"FILES\" (\"id\");"
    "CREATE INDEX IF NOT EXISTS \"FILES_index_parent_id\" ON \"FILES\" (\"parent_id\");";

// Inserts rows (folder + "/" + name) with one prepared statement in one transaction.
void bare_insert(sqlite3* db, const std::string& folder, const std::vector<RepoObject>& items) {
    exec_or_die(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, "
                       "CACHE_FILE, PERMISSIONS, SYNC_STATE, SYMLINK, DELETED, PARENT_ID, ETAG) VALUES(?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    for (const RepoObject& r : items) {
        const std::string path = folder + "/" + r.name;
        sqlite3_bind_text(insert, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, r.size);
        sqlite3_bind_int(insert, 3, r.mtime);
        sqlite3_bind_int(insert, 4, r.isdir);
        sqlite3_bind_int(insert, 5, 0);
        sqlite3_bind_text(insert, 6, r.id.c_str(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 7, 0);
        sqlite3_bind_text(insert, 8, "", 0, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 9, 0);
        sqlite3_bind_text(insert, 10, "", 0, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 11, r.permissions);
        sqlite3_bind_int(insert, 12, 0);
        sqlite3_bind_int(insert, 13, 0);
        sqlite3_bind_int(insert, 14, 0);
        sqlite3_bind_text(insert, 15, r.parent_id.c_str(), static_cast<int>(r.parent_id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 16, r.etag.c_str(), static_cast<int>(r.etag.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec_or_die(db, "COMMIT");
}

void bench_update_dir() {
    constexpr size_t kEntries = 100'000;
    const auto listing = make_listing(kEntries);

    const fs::path bareFolder = make_temp_folder();
    sqlite3* bare = nullptr;
    sqlite3_open((bareFolder / "bare.db").c_str(), &bare);
    exec_or_die(bare, kCreateFiles);
    auto start = Clock::now();
    double cpu = cpu_seconds();
    bare_insert(bare, "/big", listing);
    const double bareSeconds = seconds_since(start);
    const double bareCpu = cpu_seconds() - cpu;
    sqlite3_close(bare);
    fs::remove_all(bareFolder);

    const fs::path folder = make_temp_folder();
    auto store = open_store(folder);
    // The listing is handed over as the folder refresher hands over its own.
    auto firstListing = listing;
    start = Clock::now();
    cpu = cpu_seconds();
    store->update_dir("/big", std::move(firstListing));
    const double firstSeconds = seconds_since(start);
    const double firstCpu = cpu_seconds() - cpu;

    auto changed = listing;
    for (size_t i = 0; i < changed.size(); i += 100) changed[i].size += 1; // 1%
    start = Clock::now();
    cpu = cpu_seconds();
    store->update_dir("/big", std::move(changed));
    const double secondSeconds = seconds_since(start);
    const double secondCpu = cpu_seconds() - cpu;
    store.reset();
    fs::remove_all(folder);

    std::printf("\nupdate_dir of %zu entries\n", kEntries);
    std::printf("  bare SQLite loop:       %8.3f s (cpu %6.3f s)  %10.0f rows/s\n", bareSeconds, bareCpu,
                kEntries / bareSeconds);
    std::printf("  update_dir, new drive:  %8.3f s (cpu %6.3f s)  %10.0f rows/s  ratio to bare %.2f, cpu %.2f "
                "(target <= 3)\n",
                firstSeconds, firstCpu, kEntries / firstSeconds, firstSeconds / bareSeconds, firstCpu / bareCpu);
    std::printf("  update_dir, 1%% changed: %8.3f s (cpu %6.3f s)  %10.0f rows/s  ratio to first %.2f, cpu %.2f\n",
                secondSeconds, secondCpu, kEntries / secondSeconds, secondSeconds / firstSeconds, secondCpu / firstCpu);
}

// Best of several runs of get_dir("/target") on a store whose FILES table holds
// the 10,000-row folder plus filler rows in other folders.
double time_get_dir(size_t fillerRows, std::string* plan) {
    const fs::path folder = make_temp_folder();
    auto store = open_store(folder);
    {
        sqlite3* db = nullptr;
        sqlite3_open((folder / "kvfs_files.db").c_str(), &db);
        bare_insert(db, "/target", make_listing(10'000));
        // Filler in many folders on both sides of /target in path order.
        constexpr size_t kPerFolder = 1000;
        for (size_t done = 0; done < fillerRows; done += kPerFolder) {
            const std::string name = (done / kPerFolder) % 2 ? "/a-filler-" : "/z-filler-";
            bare_insert(db, name + std::to_string(done / kPerFolder), make_listing(kPerFolder));
        }
        exec_or_die(db, "ANALYZE");
        if (plan != nullptr) {
            sqlite3_stmt* explain = nullptr;
            sqlite3_prepare_v2(db,
                               "EXPLAIN QUERY PLAN select * from FILES where path >= ?1 and path < ?2 and "
                               "coalesce(instr(substr(CAST(path AS BLOB), ?3), X'2F'), 0) = 0",
                               -1, &explain, nullptr);
            while (sqlite3_step(explain) == SQLITE_ROW) {
                *plan += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
                *plan += "\n";
            }
            sqlite3_finalize(explain);
        }
        sqlite3_close(db);
    }
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        auto listing = store->get_dir("/target", "FILES");
        const double took = seconds_since(start);
        if (listing.second.size() != 10'002) std::abort();
        best = std::min(best, took);
    }
    store.reset();
    fs::remove_all(folder);
    return best;
}

void bench_get_dir() {
    std::string plan;
    const double small = time_get_dir(0, nullptr);
    const double large = time_get_dir(990'000, &plan);
    std::printf("\nget_dir of a 10,000-row folder (best of 5)\n");
    std::printf("  table of 10,000 rows:    %8.4f s  %10.0f rows/s\n", small, 10'000 / small);
    std::printf("  table of 1,000,000 rows: %8.4f s  %10.0f rows/s  ratio %.2f (target <= 2)\n", large,
                10'000 / large, large / small);
    std::printf("  query plan: %s", plan.c_str());
}

// The resident memory of this process in bytes (VmRSS).
double resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
    }
    return -1;
}

double heap_bytes() { return static_cast<double>(mallinfo2().uordblks); }

// One page of a bucket's listing of `folder`: objects "object-NNNNN", with
// their entity tags (quoted hex digests), sizes, times and the default mode.
std::vector<RepoObject> bucket_page(size_t first, size_t count) {
    std::vector<RepoObject> page;
    page.reserve(count);
    for (size_t i = first; i < first + count; ++i) {
        RepoObject r;
        char name[32];
        std::snprintf(name, sizeof name, "object-%05zu", i);
        r.name = name;
        char tag[40];
        std::snprintf(tag, sizeof tag, "\"%016llx%016llx\"", i * 0x9e3779b97f4a7c15ull, ~static_cast<unsigned long long>(i));
        r.etag = tag;
        r.size = static_cast<int64_t>(4096 + i % 1000);
        r.mtime = 1'700'000'000 + static_cast<int64_t>(i);
        r.permissions = 0755;
        page.push_back(std::move(r));
    }
    return page;
}

// Merges the listing of entries objects into store's folder page by page;
// the seconds it took.
double merge_listing(FilesDB& store, const std::string& folder, size_t entries) {
    constexpr size_t kPage = 1000;
    const auto start = Clock::now();
    FilesDB::ListingMerge merge(store, folder);
    for (size_t first = 0; first < entries; first += kPage) {
        auto page = bucket_page(first, std::min(kPage, entries - first));
        merge.add(page);
    }
    merge.finish();
    return seconds_since(start);
}

void bench_memory(size_t entries) {
    std::vector<RepoObject> rows;
    for (size_t first = 0; first < entries; first += 1000) {
        auto page = bucket_page(first, std::min<size_t>(1000, entries - first));
        rows.insert(rows.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    }
    const fs::path bareFolder = make_temp_folder();
    sqlite3* bare = nullptr;
    sqlite3_open((bareFolder / "bare.db").c_str(), &bare);
    exec_or_die(bare, kCreateFiles);
    auto start = Clock::now();
    bare_insert(bare, "/many", rows);
    const double bareSeconds = seconds_since(start);
    sqlite3_close(bare);
    fs::remove_all(bareFolder);
    rows = {};
    malloc_trim(0);

    const fs::path folder = make_temp_folder();
    auto store = open_store(folder);
    malloc_trim(0);
    const double heapBefore = heap_bytes();
    const double residentBefore = resident_bytes();
    const double first = merge_listing(*store, "/many", entries);
    malloc_trim(0);
    const double heapAfter = heap_bytes();
    const double residentAfter = resident_bytes();
    const double second = merge_listing(*store, "/many", entries);
    if (store->length() < static_cast<int32_t>(entries)) std::abort();
    store.reset();
    fs::remove_all(folder);

    const auto n = static_cast<double>(entries);
    std::printf("\na listing of %zu objects merged page by page (pages of 1,000)\n", entries);
    std::printf("  held per entry: %6.0f B of heap, %6.0f B resident\n", (heapAfter - heapBefore) / n,
                (residentAfter - residentBefore) / n);
    std::printf("  bare SQLite loop:  %8.3f s\n", bareSeconds);
    std::printf("  first listing:     %8.3f s  ratio to bare %.2f\n", first, first / bareSeconds);
    std::printf("  second listing:    %8.3f s  ratio to bare %.2f\n", second, second / bareSeconds);
}

bool wanted(const std::string& rows, const char* row) {
    return rows == "all" || ("," + rows + ",").find(std::string(",") + row + ",") != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    kvlog::configure_logging();
    std::map<std::string, std::string> args{{"rows", "all"}, {"entries", "100000"}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto equals = arg.find('=');
        if (equals != std::string::npos) args[arg.substr(0, equals)] = arg.substr(equals + 1);
    }
    if (wanted(args["rows"], "update")) bench_update_dir();
    if (wanted(args["rows"], "get")) bench_get_dir();
    if (wanted(args["rows"], "memory")) bench_memory(std::strtoull(args["entries"].c_str(), nullptr, 10));
    return 0;
}
