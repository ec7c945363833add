// Item records, path lookup and the paged bucket search; item lookup, folder
// enumeration with the reconciliation of a listing into the drive's tables,
// and the deleted-items queries.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <random>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "connections/connection.h"
#include "connections/msgport_client_port.h"
#include "cache/files_db.h"
#include "cache/packed_records.h"
#include "cache/twin_names.h"
#include "core/logging.h"
#include "engine/tarnwell.h"
#include "engine/tarnwell_internal.h"
#include "mount/working_copy.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

using json = nlohmann::json;
using tarnwell_detail::listing_entry;
using tarnwell_detail::trace;

namespace {
// Room for one listing entry in an answer: the keys, two identifiers of 32
// characters, the numbers and a name of up to about 30 bytes.
constexpr size_t kListingEntryBytes = 192;
// How long, in seconds, a listed row's time of last being seen may lag: a
// row found unchanged is written again once its time is that old.
constexpr int64_t kLastSeenKept = 3600;
} // namespace

namespace tarnwell_detail {

std::string AscendingIds::next(size_t wanted) {
    if (!drawn_) {
        drawn_ = true;
        // Each is 128 random bits, as random_string(32) draws them, kept as
        // two numbers while they are sorted (16 bytes where the text takes 32
        // and more). They come from a generator of this listing's own,
        // seeded with 128 bits of random_string's: one draw a number instead
        // of one under the shared generator's lock for each of 32 digits.
        const std::string seed_text = random_string(32);
        std::array<uint32_t, 4> seed{};
        for (size_t i = 0; i < seed.size(); ++i) {
            std::from_chars(seed_text.data() + 8 * i, seed_text.data() + 8 * i + 8, seed[i], 16);
        }
        std::seed_seq sequence(seed.begin(), seed.end());
        std::mt19937_64 draw(sequence);
        keys_.reserve(wanted);
        for (size_t i = 0; i < wanted; ++i) keys_.push_back({draw(), draw()});
        std::sort(keys_.begin(), keys_.end());
    }
    if (next_ >= keys_.size()) return random_string(32);
    const auto& key = keys_[next_++];
    static const char digits[] = "0123456789ABCDEF";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[static_cast<size_t>(15 - i)] = digits[(key[0] >> (4 * i)) & 15];
        out[static_cast<size_t>(31 - i)] = digits[(key[1] >> (4 * i)) & 15];
    }
    return out;
}

namespace {
// `text` as a JSON string, as Tarnwell::dump writes it: plain printable
// ASCII as it stands, anything else (escapes, UTF-8, invalid bytes) through
// the JSON library.
void append_json_string(std::string& out, const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

void append_number(std::string& out, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}
} // namespace

void append_listing_entry(std::string& out, const RepoObject& ro) {
    // The keys in the order the JSON library writes listing_entry's object.
    out += "{\"folder\":";
    out += ro.isdir ? '1' : '0';
    out += ",\"glacier\":";
    append_number(out, ro.sync_state);
    out += ",\"itemID\":";
    append_json_string(out, ro.id);
    if ((ro.permissions & WorkingCopy::kModeSetHere) != 0) {
        out += ",\"mode\":";
        append_number(out, ro.permissions & 07777);
    }
    out += ",\"mtime\":";
    append_number(out, ro.mtime);
    out += ",\"name\":";
    append_json_string(out, ro.name);
    out += ",\"parentID\":";
    append_json_string(out, ro.parent_id);
    out += ",\"size\":";
    append_number(out, ro.size);
    out += '}';
}

json listing_entry(const RepoObject& ro) {
    json entry{{"itemID", ro.id},         {"mtime", ro.mtime}, {"folder", ro.isdir ? 1 : 0},
               {"parentID", ro.parent_id}, {"size", ro.size},   {"name", ro.name},
               {"glacier", ro.sync_state}};
    // Only a mode set through a mount is the user's; others are the store's default.
    if ((ro.permissions & WorkingCopy::kModeSetHere) != 0) entry["mode"] = ro.permissions & 07777;
    return entry;
}

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace tarnwell_detail

json Tarnwell::jsonFromRO(const RepoObject& ro) {
    json record = listing_entry(ro);
    record["path"] = ro.path;
    return record;
}

std::string Tarnwell::pathForIdentifier(const std::string& identifier) {
    return connection ? connection->pathForID(identifier) : std::string();
}

// ---------------------------------------------------------------------------
// Search

uint64_t Tarnwell::supersede_searches() {
    const uint64_t serial = ++search_serial;
    std::lock_guard<std::mutex> lock(search_mutex);
    search_turn.notify_all();  // searches waiting for their turn end at once
    return serial;
}

ConnectionResult Tarnwell::list_search_page(const std::string& path, const std::string& query, std::string& token,
                                            std::vector<RepoObject>& items) {
    {
        std::lock_guard<std::mutex> lock(search_mutex);
        ++search_pages;
    }
    // Counted out however the listing ends, so no later search waits for it.
    const std::shared_ptr<void> listed(nullptr, [this](void*) {
        std::lock_guard<std::mutex> lock(search_mutex);
        --search_pages;
        search_turn.notify_all();
    });
    return connection ? connection->searchBucket("/" + path, query, token, items)
                      : ConnectionResult(kResultGenericError);
}

void Tarnwell::searchBucket(const std::string& path, const std::string& query, int32_t msgid, uint64_t serial) {
    auto superseded = [this, serial] { return search_serial.load() != serial; };
    {
        // The searches this one replaced stop after the page they are
        // listing; listing beside them would only share the store's time.
        std::unique_lock<std::mutex> lock(search_mutex);
        orbisk::clock().wait_until(lock, search_turn, orbisk::clock().now() + kSearchHandOver,
                                   [&] { return search_pages == 0 || superseded(); });
    }
    std::string token;
    for (int page_number = 0; page_number < kMaxPages; ++page_number) {
        if (superseded()) break;
        std::vector<RepoObject> items;
        ConnectionResult result = list_search_page(path, query, token, items);
        // A page listed while a newer search started is not sent: the
        // application reads only the newest search's hits.
        if (superseded()) break;
        // A failed call leaves the token as it was; asking again would repeat
        // the same page for ever, so a failure ends the search with a last page.
        const bool last = token == "done" || !result.success() || page_number + 1 == kMaxPages;
        json page{{"status", "success"}, {"more", !last}, {"items", nullptr}};
        for (const auto& ro : items) page["items"].push_back(listing_entry(ro));
        if (sendSearchResults(msgid, dump(page)) == 1 || last) return;
        KVLOG("http") << "d";
    }
    // Superseded: the application still waits for this search's pages.
    KVLOG("http") << "search " << msgid << " superseded";
    sendSearchResults(msgid, dump(json{{"status", "canceled"}, {"more", false}, {"items", nullptr}}));
}

int Tarnwell::sendSearchResults(int32_t msgid, const std::string& page) {
    std::shared_ptr<MsgportClientPort> port = client(Client::ui);
    if (port) {
        std::optional<std::string> reply;
        const int status =
            port->send_request(msgid, page, std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), reply);
        if (status == 0 && reply && !reply->empty()) return 1;
    }
    KVLOG("http") << "Break";
    return 0;
}

// ---------------------------------------------------------------------------
// Lookup and enumeration

std::string Tarnwell::itemForIdentifier(const std::string& identifier) {
    if (identifier == "NSFileProviderRootContainerItemIdentifier") {
        return dump(json{{"itemID", "root"},
                         {"mtime", 0},
                         {"folder", true},
                         {"parentID", "NSFileProviderRootContainerItemIdentifier"},
                         {"size", 0},
                         {"name", "tarnwell"}});
    }
    if (!database) return "{}";
    auto row = database->get_by_id(identifier, false, "REMOTE");
    if (row.first == "_") return "{}";
    return dump(jsonFromRO(row.second));
}

void Tarnwell::enumerateItems(const std::string& identifier, const std::function<void(std::string&)>& reply) {
    std::string folder = "/";
    if (identifier != "0" && database) {
        auto row = database->get_by_id(identifier, false, "FILES");
        if (row.first != "_") {
            folder = row.first;
            if (!row.second.isdir) {
                std::string answer = "[" + dump(listing_entry(row.second)) + "]";
                return reply(answer);
            }
        }
    }
    // The answer is written entry by entry: a folder of many items is held
    // as its text only, never as a JSON tree.
    // Sized for the listing at once: a text of many megabytes that grew by
    // doubling would for a moment be held twice over.
    std::string answer;
    int count = 0;
    bool replied = false;
    // Once every entry is visited and FILES holds each one's row, the answer
    // goes out while REMOTE and LOCAL take their copies.
    auto finish = [&] {
        if (replied) return;
        replied = true;
        trace()("enumerated %{public}d", count);
        if (count == 0) {
            answer = "null"; // a folder without children
        } else {
            answer += ']';
        }
        reply(answer);
    };
    const bool found = hydrate_path(
        folder,
        [&](const RepoObject& ro) {
            if (ro.name == "." || ro.name == "..") return;
            answer += count == 0 ? '[' : ',';
            tarnwell_detail::append_listing_entry(answer, ro);
            ++count;
        },
        [&](size_t records) { answer.reserve(records * kListingEntryBytes); }, finish);
    if (replied) return;
    if (!found) {
        trace()("enumerated no items - folder not found");
        answer = "{}";
        return reply(answer);
    }
    finish();
}

bool Tarnwell::hydrate_path(std::string path, const std::function<void(const RepoObject&)>& visit,
                            const std::function<void(size_t)>& expect, const std::function<void()>& visited) {
    if (path == "/") path.clear();
    if (!database || !connection) return false;
    auto folder_row = database->get(path, "FILES");
    std::string folder_id = folder_row.first ? folder_row.second.id : std::string();
    if (path.empty() || folder_id.empty()) folder_id = "0";

    // Uploads, renames and deletes run beside listings: a row that one of
    // them changes while this listing is on its way keeps what they wrote.
    struct Listing {
        Tarnwell* server;
        uint64_t since;
        ~Listing() { server->end_listing(since); }
    } listing{this, begin_listing()};
    // Held until the backend has handed all of it, each record packed.
    PackedRecords listed;
    // A file of a folder's name shows under its marked name.
    twin_names::Listing twins;
    trace()("starting connection listdir -  %{public}s", path);
    ConnectionResult result =
        connection->listdir_pages(path.empty() ? "/" : path, folder_id, [&](std::vector<RepoObject>& page) {
            twins.note(page);
            listed.add(page);
        });
    trace()("finished connection listdir -  %{public}s", path);
    if (!result.success()) {
        return database->visit_dir(path, "REMOTE", [&visit](RepoObject&& row) { visit(row); });
    }
    if (listed.empty() && !folder_row.first) return false;

    std::lock_guard<std::recursive_mutex> lock(database->files_mutex);
    database->begin_transaction();
    const int64_t now = files_db_now_seconds();
    // The paths this listing saw: a backend that starts a listing again
    // hands its first pages again, and an item comes once all the same. A
    // seen path's FILES row carries the listing's mark; the few seen paths
    // without a FILES row are held here.
    const uint32_t mark = database->new_listing_mark();
    std::set<std::string> seen_without_row;
    // Rows listed but not yet written (see write_rows below), by path: the
    // paths of `rows`, which holds them without moving them until both are
    // cleared together.
    std::unordered_set<std::string_view> unwritten;
    // Seen without the mark on its FILES row: held here, or not yet written.
    auto seen_unmarked = [&](const std::string& at) {
        return seen_without_row.count(at) != 0 || unwritten.count(at) != 0;
    };
    auto seen = [&](const std::string& at) { return database->listed_with(at, mark) || seen_unmarked(at); };
    auto note_seen = [&](const std::string& at) {
        if (!database->mark_listed(at, mark)) seen_without_row.insert(at);
    };
    // A folder whose REMOTE rows hold no clean child yet (one listed the
    // first time) has none that this listing could find vanished.
    bool had_children = false;
    database->visit_clean_children(path + "/", "REMOTE", [&](std::string&& child_path) {
        had_children = child_path != "/";
        return !had_children;
    });
    bool renamed = false; // a listed rename wrote REMOTE rows it does not count as seen
    if (expect) expect(listed.size());
    tarnwell_detail::AscendingIds new_ids;
    const size_t listed_count = listed.size();
    size_t handed = 0;
    // The rows go into the three tables 128 at a time, FILES first: REMOTE
    // and LOCAL copy the rows new to them from there (most of a folder
    // listed the first time is new to all three). They are written before
    // anything else reads or changes a table. With `visited` to tell, the
    // rows new to REMOTE and LOCAL go there after it was told, read back
    // from FILES's held rows (copy_listed_children); a listed rename or
    // deletion first has them written, as it changes REMOTE.
    std::vector<std::pair<std::string, RepoObject>> rows;
    constexpr size_t kRowsAtOnce = 128;
    rows.reserve(kRowsAtOnce);
    // For each of `rows`: REMOTE gave it back just as listed when its
    // identifier was looked up there, and keeps it as it is.
    std::vector<char> remote_holds;
    remote_holds.reserve(kRowsAtOnce);
    bool copies_waiting = false;
    const bool answer_first = static_cast<bool>(visited);
    auto write_rows = [&] {
        if (rows.empty()) return;
        // FILES rows carry the listing's mark as they are stored; should
        // one not be stored, each row is noted as seen one by one.
        const size_t marked = database->put_files_rows(rows, mark);
        if (marked != rows.size()) {
            for (const auto& row : rows) note_seen(row.first);
        } else if (answer_first) {
            size_t kept = 0;
            for (size_t i = 0; i < rows.size(); ++i) {
                if (database->new_to_copies(rows[i].first, rows[i].second)) continue;
                if (kept != i) {
                    rows[kept] = std::move(rows[i]);
                    remote_holds[kept] = remote_holds[i];
                }
                ++kept;
            }
            copies_waiting = copies_waiting || kept != rows.size();
            rows.resize(kept);
            remote_holds.resize(kept);
        }
        database->put_as_in_files(rows, "REMOTE", &remote_holds);
        database->put_as_in_files(rows, "LOCAL");
        rows.clear();
        remote_holds.clear();
        unwritten.clear();
    };
    auto write_copies = [&] {
        write_rows();
        if (copies_waiting) database->copy_listed_children(path, mark);
        copies_waiting = false;
    };
    listed.drain([&](RepoObject& item) {
        ++handed;
        if (!twins.resolve(item, path)) return;
        item.last_poll = now;
        if (path.empty()) item.parent_id = "0";
        const std::string table_path = !item.path.empty() ? item.path : path + "/" + item.name;
        const bool busy = unsettled(table_path, listing.since);
        if (busy) write_rows();
        if (item.operation == "rename" || item.deleted == 1) write_copies();
        if (busy) {
            // The listing's own record carries no identifier: the answer
            // shows the row as the command left it, and leaves out an item
            // that has none yet.
            if (seen(table_path)) return;
            note_seen(table_path);
            auto known = database->get(table_path, "REMOTE");
            if (known.first && !known.second.id.empty()) visit(known.second);
            return;
        }
        if (item.operation == "rename") {
            renamed = true;
            auto old = database->get_by_id(item.id, true, "REMOTE");
            if (old.first == "_") return visit(item);
            if (old.first == table_path) {
                database->put(table_path, item, true, "REMOTE");
            } else {
                database->erase(old.first, "REMOTE");
                database->put(table_path, item, true, "REMOTE");
                database->rename_dir(old.first, table_path, "REMOTE");
            }
            return visit(item);
        }
        if (item.deleted == 1) {
            database->erase(table_path, "REMOTE");
            return visit(item);
        }
        bool listed = false;
        auto committed = database->get_unless_listed(table_path, mark, listed);
        if (listed || seen_unmarked(table_path)) return;
        auto known = database->get(table_path, "REMOTE");
        if (known.first) {
            item.id = known.second.id;
            if (known.second.parent_id != "0") item.parent_id = known.second.parent_id;
        } else if (item.id.empty()) {
            item.id = new_ids.next(listed_count - handed + 1);
            item.parent_id = folder_id;
        }
        // A time set through a mount stays while the object is the one
        // written, a mode set through one stays; FILES holds them across
        // restarts (REMOTE rows are known to this run only).
        if (committed.first) {
            const RepoObject& was = committed.second;
            FilesDB::keep_time_set_here(item, was.permissions, was.size, was.mtime, was.etag,
                                        connection->is_mtime_preserved() != 0);
            if ((was.permissions & WorkingCopy::kModeSetHere) != 0) {
                // Whether the row is a twin is the listing's to say.
                constexpr int64_t kListed = FilesDB::kTimeSetHere | twin_names::kTwinMark;
                item.permissions = (item.permissions & kListed) | (was.permissions & ~kListed);
            }
        }
        // A row that FILES holds as listed keeps the time it was last seen
        // for up to kLastSeenKept: a folder listed again and again (as the
        // application's change checks do) rewrites none of its unchanged rows.
        if (committed.first && committed.second.last_poll > now - kLastSeenKept) {
            item.last_poll = committed.second.last_poll;
            if (!database->table_holds(table_path, item, "FILES")) item.last_poll = now;
        }
        // Answered first: the record then moves into the rows to store.
        visit(item);
        remote_holds.push_back(known.first && FilesDB::reads_as(table_path, known.second, item) ? 1 : 0);
        rows.emplace_back(table_path, std::move(item));
        unwritten.insert(rows.back().first);
        if (rows.size() >= kRowsAtOnce) write_rows();
    });
    write_rows();
    // Children the listing no longer holds leave REMOTE, unless they carry
    // local changes or a command is changing them. Only their paths are
    // gathered while the table is read.
    std::vector<std::string> vanished;
    if (had_children || renamed) {
        database->visit_clean_children(path + "/", "REMOTE", [&](std::string&& child_path) {
            if (child_path != "/" && !seen(child_path)) vanished.push_back(std::move(child_path));
            return true;
        });
    }
    for (const auto& child_path : vanished) {
        if (!unsettled(child_path, listing.since)) database->erase(child_path, "REMOTE");
    }
    if (!copies_waiting) {
        database->end_transaction();
        if (visited) visited();
        return true;
    }
    // FILES is committed before anyone is told of the rows, with a note that
    // REMOTE and LOCAL lack this folder's new rows: a process that ends
    // before they are written has them copied from FILES when the drive is
    // opened next (a child that FILES holds and REMOTE lacks counts as gone
    // from the store). Readers of REMOTE and LOCAL wait until they hold them.
    std::scoped_lock copying(database->remote_mutex, database->local_mutex);
    database->note_uncopied_listing(path);
    database->end_transaction();
    std::exception_ptr failed;
    try {
        visited();
    } catch (...) {
        failed = std::current_exception();
    }
    database->begin_transaction();
    write_copies();
    database->forget_uncopied_listing(path);
    database->end_transaction();
    if (failed) std::rethrow_exception(failed);
    return true;
}

std::string Tarnwell::deletedItemIDs(const std::string&) {
    if (!database) return "[]";
    std::vector<RepoObject> rows = database->get_operations("remote_delete", 10000, "desc");
    json ids = json::array();
    const uint64_t now = begin_listing();
    end_listing(now);
    for (const auto& row : rows) {
        if (row.id.empty() || row.id == "0") continue;
        // A row that a running rename or upload is moving is not gone.
        if (unsettled(row.path, now)) continue;
        ids.push_back(row.id);
        database->erase(row.path, "LOCAL");
        database->erase(row.path, "FILES");
    }
    const std::string answer = dump(ids);
    trace()("enumeratedDeleted %{public}d", static_cast<int>(rows.size()));
    trace()("enumeratedDeleted %{public}s", answer);
    return answer;
}

std::string Tarnwell::enumerateDeletedItems(const std::string& identifier) { return deletedItemIDs(identifier); }

std::string Tarnwell::enumerateChangesForObserverFromSyncAnchor(const std::string&, const std::string& identifier) {
    if (!database) return "{}";
    std::string folder = "/";
    auto row = database->get_by_id(identifier, false, "FILES");
    if (row.first != "_") folder = row.second.path;
    auto [found, items] = database->get_dir(folder, "REMOTE");
    if (!found) return "{}";
    json answer = json::array();
    for (const auto& ro : items) answer.push_back(listing_entry(ro));
    KVLOG("http") << "enumerateChangesForObserverFromSyncAnchor: returning " << items.size() << " items";
    return dump(answer);
}
