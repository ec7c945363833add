// FilesDB log checkpoints: copying the committed pages of the write-ahead log
// back into the database file on a thread of its own.
//
// SQLite's own policy runs a checkpoint inside the commit that takes the log
// past its size limit, and a checkpoint waits for the log and the database
// file to reach the disk: that commit, and whoever waited for it (a fetch's
// answer), took milliseconds instead of microseconds. Here the commit only
// notes the log's size; the thread checkpoints over a connection of its own,
// which SQLite runs beside the readers and writers of the main one. What is
// durable is unchanged: a commit is in the log either way, and a checkpoint
// only moves pages that are there already. Once the log is several times its
// limit, a commit checkpoints itself as before (see kCommitCheckpointPages),
// but not the first such commit: one large transaction (a folder of many
// items listed the first time) takes the log past that size by itself, and
// its answer would wait for the copy and its syncs. That commit hands the
// copy to the thread; a later one that still finds the log that long does
// it itself, so the log stays bounded.
#include <cstdio>

#include "cache/files_db.h"

namespace {

// Log pages after which a checkpoint is due (SQLite's own default).
constexpr int kCheckpointPages = 1000;
// Pages that come into the log between two of the thread's checkpoints: each
// costs a sync of the log and of the database file, so not one per commit.
constexpr int kCheckpointStep = 256;
// Log pages after which the committing connection checkpoints itself. The
// log starts over only when a write begins with every page copied, which
// the thread alone never sees while commits keep coming; the commit's
// checkpoint then copies only what came since the thread's last one, and
// the log stays bounded.
constexpr int kCommitCheckpointPages = 4 * kCheckpointPages;

} // namespace

int FilesDB::log_hook(void* self, sqlite3* db, const char* schema, int pages) {
    auto* files = static_cast<FilesDB*>(self);
    if (pages < kCommitCheckpointPages) {
        files->log_handed_over.store(false);
    } else if (!files->log_handed_over.exchange(true)) {
        // The thread copies it, unless it copied most of it already; the
        // next commit past the limit then checkpoints itself.
        files->note_log_pages(pages);
        return SQLITE_OK;
    } else {
        int log = 0;
        int copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        // Done when every page is copied; else (the thread's checkpoint
        // running, a reader in the way) the thread copies the rest.
        if (rc == SQLITE_OK && copied == log) return SQLITE_OK;
    }
    files->note_log_pages(pages);
    return SQLITE_OK;
}

void FilesDB::note_log_pages(int pages) {
    if (pages < kCheckpointPages) return;
    // A log that started over is copied from its beginning.
    const int copied = checkpoint_copied.load();
    if (pages >= copied && pages - copied < kCheckpointStep) return;
    {
        std::lock_guard<std::mutex> lock(checkpoint_mutex);
        if (checkpoint_due) return;
        checkpoint_due = true;
    }
    checkpoint_cv.notify_one();
}

void FilesDB::start_checkpointer() {
    if (db == nullptr) return;
    sqlite3* own = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // The commits go on checkpointing themselves.
        std::fprintf(stderr, "The log checkpoints cannot open the database: %s\n",
                     own != nullptr ? sqlite3_errmsg(own) : "out of memory");
        sqlite3_close(own);
        return;
    }
    // The same syncing as the main connection: the log before its pages are
    // copied, the database file after.
    sqlite3_exec(own, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(checkpoint_mutex);
        checkpoint_stop = false;
        checkpoint_thread = std::thread([this, own] { checkpointer_run(own); });
    }
    // Replaces SQLite's checkpoint at commit. Outside checkpoint_mutex: the
    // hook takes it under the connection's own lock.
    sqlite3_wal_hook(db, log_hook, this);
}

void FilesDB::stop_checkpointer() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(checkpoint_mutex);
        checkpoint_stop = true;
        thread = std::move(checkpoint_thread);
    }
    checkpoint_cv.notify_all();
    if (!thread.joinable()) return;
    thread.join();
    // Commits from now on checkpoint as SQLite does by itself.
    if (db != nullptr) sqlite3_wal_autocheckpoint(db, kCheckpointPages);
}

void FilesDB::checkpointer_run(sqlite3* own) {
    std::unique_lock<std::mutex> lock(checkpoint_mutex);
    for (;;) {
        checkpoint_cv.wait(lock, [this] { return checkpoint_stop || checkpoint_due; });
        if (checkpoint_stop) break;
        checkpoint_due = false;
        lock.unlock();
        // Passive: copies what no reader still needs and waits for no one;
        // another checkpoint running at the time makes this one a no-op.
        int log = 0;
        int copied = 0;
        if (sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK)
            checkpoint_copied.store(copied);
        checkpoint_count.fetch_add(1);
        lock.lock();
    }
    lock.unlock();
    sqlite3_close(own);
}
