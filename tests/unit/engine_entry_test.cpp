// The engine entry: option table and help, connections file, record to option
// maps, mount-path choice, the shared folder paths, and real_main run in
// process for drives that cannot start (no backend, no secret, no server, an
// unusable connections file) and for one whose server does not answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "core/answers.h"
#include "core/logging.h"
#include "engine/kvfs.h"
#include "engine/kvfs_lib.h"
#include "engine/main_entry.h"
#include "engine/ruredevi.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"
#include "engine/support_paths.h"

namespace fs = std::filesystem;
using kvfs_entry::OptionMap;

namespace {

// Guards both lists below. Engines run on their own threads and may send a message or ask a
// question while the test is reading.
std::mutex seen_mutex;
std::vector<std::string> seen;
std::vector<engine_answers::Question> asked; // the questions engines asked the test's input

// Installed as the prompt callback, it stores one entry per call. The text is copied by its
// length, so nothing here relies on a terminating zero.
void collect(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(text, length);
}

// Returns a copy made under the lock, so a test can walk through it while engines keep adding
// lines.
std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen;
}

// Runs every test in a temporary home with its own XDG_DATA_HOME.
class TempHome : public ::testing::Test {
protected:
    // The old environment is saved before it is overwritten, and the paths of the program then
    // resolve inside the temporary home. The callback and the answer source are installed last,
    // when the lists are already empty.
    void SetUp() override {
        saved_home_ = getenv_or("HOME");
        saved_data_ = getenv_or("XDG_DATA_HOME");
        setenv("HOME", home_.str().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        {
            // The lists live for the whole process, so lines left by an earlier test have to go
            // before this one counts its own.
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
            asked.clear();
        }
        setPromptCallback(&collect);
        // The engines started here read their answers from this input, which
        // has nothing to say, never from the terminal the tests run in.
        engine_answers::set_source([](const engine_answers::Question& question) -> std::optional<std::string> {
            std::lock_guard<std::mutex> lock(seen_mutex);
            asked.push_back(question);
            // An empty optional means that there is no answer, so an engine that asks for a secret
            // gets none instead of waiting for someone to type.
            return std::nullopt;
        });
    }
    // Waits for the engines first, because a running one may still use the callback, the answer
    // source and the temporary home. Only after that are they taken away and the environment
    // restored.
    void TearDown() override {
        ASSERT_TRUE(kvfs_engines::wait_until_idle(std::chrono::seconds(20)));
        engine_answers::set_source({});
        setPromptCallback(nullptr);
        restore("HOME", saved_home_);
        restore("XDG_DATA_HOME", saved_data_);
    }
    // The flag keeps a variable that was not set apart from one set to an empty string. restore()
    // needs the difference to choose between unsetenv and setenv.
    static std::pair<bool, std::string> getenv_or(const char* name) {
        const char* v = std::getenv(name);
        return {v != nullptr, v ? v : ""};
    }
    static void restore(const char* name, const std::pair<bool, std::string>& value) {
        if (value.first) setenv(name, value.second.c_str(), 1);
        else unsetenv(name);
    }
    // The path is resolved at the time of the call, so it follows the XDG_DATA_HOME that SetUp
    // set. Existing content is replaced, and the parent folder is made because a new home has
    // none.
    void write_connections(const std::string& text) {
        fs::create_directories(fs::path(orbisk::paths::connections_file()).parent_path());
        std::ofstream(orbisk::paths::connections_file()) << text;
    }
    // Runs the program's entry inside the test process. The arguments are taken by value because
    // argv needs writable characters that stay alive during the call; the closing null pointer is
    // not part of the count, as in a real main.
    int run(std::vector<std::string> args, std::atomic<int>* quit) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return real_main(static_cast<int>(args.size()), argv.data(), quit);
    }

    orbisk_test::TempDir home_;
    std::pair<bool, std::string> saved_home_, saved_data_;
};

// A record with each key the conversion reads, and some it must leave out: "enabled",
// "cacheLocation", "deferAuthorization" and an object under "bucketStorageClasses". "host" and
// "server" differ on purpose here, so a test can tell which one was used.
nlohmann::json full_record() {
    return {{"name", "Work"},       {"id", "id1"},         {"type", "s3"},          {"username", "AKIA"},
            {"host", "s3.example"}, {"server", "other"},   {"region", "eu-west-1"}, {"remotePath", "/bucket"},
            {"root", "/r"},         {"mountpoint", "/m"},  {"authMethods", "password"},
            {"port", "2222"},       {"private_key_file", "/k"}, {"password", "pw"},
            {"enabled", "true"},    {"cacheLocation", "/elsewhere"}, {"deferAuthorization", "1"},
            {"bucketStorageClasses", {{"b", "GLACIER"}}}};
}

} // namespace

TEST(OptionTable, UsageNamesTheProgramAsCalledAndEveryCommandInAUsersWords) {
    const std::string help = kvfs_entry::help_text("orbisk-kvfs");
    // rfind with position 0 can match only at the start, so this checks a prefix without searching
    // the rest of the text.
    EXPECT_EQ(help.rfind("Usage: orbisk-kvfs COMMAND [OPTIONS]\n", 0), 0u) << help;
    EXPECT_NE(help.find(orbisk::paths::connections_file()), std::string::npos) << help;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"orbisk-kvfs --list ", "List the drives: name, id and type."},
        {"orbisk-kvfs --mount DRIVE ", "Mount the drive"},
        {"orbisk-kvfs --unmount DRIVE ", "Store the changes that wait, unmount the drive and stop its engine."},
        {"orbisk-kvfs --status [DRIVE] ", "Show whether each drive is mounted"},
        {"orbisk-kvfs --unmount-all ", "Unmount every drive."},
        {"orbisk-kvfs --config ", "Add and edit drives in the web browser"},
        {"orbisk-kvfs --help ", "Show this help."},
        {"--foreground ", "stay in the foreground"},
        {"--sync ", "on the"},
        {"--verbose ", "Write the log to standard error"},
        {"--save-secret ", "keep a typed secret in the keyring"},
        {"--now ", "leave the changes that wait for the next mount"},
        {"--lazy ", "detach the folder even while programs use it"},
        {"--machine ", "Write the drive's message lines"},
        {"--tarnwell ", "Orbisk application"},
    };
    // The explanation must stand on the same line as its option: the search is limited to the text
    // from the option to the next line end. The blank after each option keeps a longer one from
    // matching in its place.
    for (const auto& [option, text] : rows) {
        const std::size_t at = help.find(option);
        ASSERT_NE(at, std::string::npos) << option;
        const std::size_t eol = help.find('\n', at);
        EXPECT_NE(help.substr(at, eol - at).find(text), std::string::npos) << option;
    }
    EXPECT_EQ(kvfs_entry::program_name("/usr/local/bin/kvfs"), "kvfs");
    EXPECT_EQ(kvfs_entry::program_name("kvfs"), "kvfs");
    // A process may be started without a name in argv[0]; the messages then still need one.
    EXPECT_EQ(kvfs_entry::program_name(nullptr), "kvfs");
}

// A column is as wide as its longest cell plus two blanks: "A longer name" has 13 characters, so
// Id starts at the 16th. The last column is not padded, an element that is not an object is
// skipped, and an empty list still prints the heading.
TEST(ListText, EachDriveShowsItsIdBesideItsName) {
    const nlohmann::json records = nlohmann::json::parse(R"([
        {"name": "Work", "id": "A1B2C3D4E5", "type": "s3"},
        {"name": "A longer name", "id": "x", "type": "sftp"},
        "not a record"
    ])");
    EXPECT_EQ(kvfs_entry::list_text(records),
              "Name           Id          Drive Type\n"
              "Work           A1B2C3D4E5  s3\n"
              "A longer name  x           sftp\n");
    EXPECT_EQ(kvfs_entry::list_text(nlohmann::json::array()), "Name  Id  Drive Type\n");
}

TEST(OptionTable, StartupArgumentsGiveMountForegroundAndTarnwell) {
    cxxopts::Options table = kvfs_entry::make_option_table();
    // The list ends with a loose word, a key=value pair and an option the table does not know.
    // Parsing has to get past them without throwing; real_main is the one that reports unknown
    // options.
    const char* argv[] = {"kvfs", "--mount", "abc123", "--foreground", "--tarnwell", "other", "key=value", "--unknown"};
    auto parsed = table.parse(8, argv);
    EXPECT_EQ(parsed["mount"].as<std::string>(), "abc123");
    EXPECT_EQ(parsed.count("foreground"), 1u);
    EXPECT_EQ(parsed.count("tarnwell"), 1u);
    EXPECT_EQ(parsed.count("help"), 0u);
    EXPECT_EQ(parsed.count("unmount"), 0u);
}

TEST(RecordToOptions, FullRecordFillsBothMapsAndIgnoresOtherKeys) {
    OptionMap engine, working;
    ASSERT_EQ(kvfs_entry::record_to_options(full_record(), "/f/favorites.json", false, engine, working), "");
    // "protocol" is absent from the record and takes the value of "type", "mountpoint" is stored
    // as "mountPath", and "host" wins over "server". Comparing the whole map also proves that no
    // other key slipped in.
    const OptionMap expected = {
        {"favoritesFile", "/f/favorites.json"}, {"kvfs", "true"}, {"name", "Work"}, {"region", "eu-west-1"},
        {"remotePath", "/bucket"}, {"id", "id1"}, {"type", "s3"}, {"protocol", "s3"}, {"host", "s3.example"},
        {"username", "AKIA"}, {"root", "/r"}, {"mountPath", "/m"}, {"authMethods", "password"}, {"port", "2222"},
        {"private_key_file", "/k"}, {"password", "pw"},
    };
    EXPECT_EQ(working, expected);
    // The two maps differ by one entry: the engine also gets the drive's name as "volname".
    OptionMap engine_expected = expected;
    engine_expected["volname"] = "Work";
    EXPECT_EQ(engine, engine_expected);
}

// The third argument turns syncing on. The working copy describes the drive itself and must not
// carry options that belong to a single start.
TEST(RecordToOptions, SyncAddsTheSyncOptionsToTheEngineMapOnly) {
    OptionMap engine, working;
    ASSERT_EQ(kvfs_entry::record_to_options(full_record(), "f", true, engine, working), "");
    for (const char* key : {"syncUnlink", "syncMkdir", "syncRename"}) {
        EXPECT_EQ(engine[key], "true");
        EXPECT_EQ(working.count(key), 0u);
    }
}

TEST(RecordToOptions, EdgeCases) {
    struct Case {
        const char* what;
        // Null serves as the sign for removing a key, which lets one table express both "absent"
        // and "empty"; the conversion has to be checked for either.
        nlohmann::json changes; // null values remove the key
        OptionMap expected;     // keys expected in the working copy ("<absent>" = not there)
    };
    // In the first case the two values change places: protocol "sftp" with type "s3" gives type
    // "sftp" and protocol "s3". Port and key file get their defaults both when empty and when
    // absent, while an empty password is treated like none at all.
    const std::vector<Case> cases = {
        {"protocol swaps with type", {{"protocol", "sftp"}, {"type", "s3"}}, {{"type", "sftp"}, {"protocol", "s3"}}},
        {"empty port and key file get defaults", {{"port", ""}, {"private_key_file", ""}},
         {{"port", "22"}, {"private_key_file", "~/.ssh/id_rsa"}}},
        {"absent port and key file get defaults", {{"port", nullptr}, {"private_key_file", nullptr}},
         {{"port", "22"}, {"private_key_file", "~/.ssh/id_rsa"}}},
        {"absent password stays unset", {{"password", nullptr}}, {{"password", "<absent>"}}},
        {"empty password stays unset", {{"password", ""}}, {{"password", "<absent>"}}},
        {"server stands in for host", {{"host", nullptr}}, {{"host", "other"}}},
        {"no host and no server", {{"host", nullptr}, {"server", nullptr}}, {{"host", ""}}},
        {"absent optional keys are empty",
         {{"region", nullptr}, {"remotePath", nullptr}, {"root", nullptr}, {"mountpoint", nullptr}},
         {{"region", ""}, {"remotePath", ""}, {"root", ""}, {"mountPath", ""}}},
        {"default auth methods", {{"authMethods", nullptr}}, {{"authMethods", "agent,password,keyboard-interactive"}}},
    };
    for (const Case& c : cases) {
        // Starts from a new full record each time, so a change made for one case does not carry
        // over into the next.
        nlohmann::json record = full_record();
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) {
            if (it.value().is_null()) record.erase(it.key());
            else record[it.key()] = it.value();
        }
        OptionMap engine, working;
        ASSERT_EQ(kvfs_entry::record_to_options(record, "f", false, engine, working), "") << c.what;
        for (const auto& [key, value] : c.expected) {
            if (value == "<absent>") {
                // Uses count() because operator[] would insert the key that is supposed to be
                // missing.
                EXPECT_EQ(working.count(key), 0u) << c.what;
                EXPECT_EQ(engine.count(key), 0u) << c.what;
            } else {
                EXPECT_EQ(working[key], value) << c.what << " " << key;
                EXPECT_EQ(engine[key], value) << c.what << " " << key;
            }
        }
    }
}

// A record is accepted as a whole or not at all. The engine map starts with an entry of its own,
// and it must be there unchanged after a refusal; a conversion that filled the maps while still
// checking would fail here.
TEST(RecordToOptions, UnusableRecordsAreRefusedAndLeaveTheMapsAlone) {
    // The first four lack a required key. The last two have it with the wrong type: a port has to
    // be text, so the number 22 is refused instead of being converted.
    const std::vector<std::pair<const char*, nlohmann::json>> changes = {
        {"no name", {{"name", nullptr}}},
        {"no id", {{"id", nullptr}}},
        {"no username", {{"username", nullptr}}},
        {"no type", {{"type", nullptr}}},
        {"number port", {{"port", 22}}},
        {"object host", {{"host", {{"a", 1}}}}},
    };
    for (const auto& [what, change] : changes) {
        nlohmann::json record = full_record();
        for (auto it = change.begin(); it != change.end(); ++it) {
            if (it.value().is_null()) record.erase(it.key());
            else record[it.key()] = it.value();
        }
        OptionMap engine = {{"keep", "1"}}, working;
        EXPECT_NE(kvfs_entry::record_to_options(record, "f", false, engine, working), "") << what;
        EXPECT_EQ(engine, (OptionMap{{"keep", "1"}})) << what;
        EXPECT_TRUE(working.empty()) << what;
    }
    OptionMap engine, working;
    // The record itself must be an object; an array is refused with a reason as well.
    EXPECT_NE(kvfs_entry::record_to_options(nlohmann::json::array(), "f", false, engine, working), "");
}

TEST(FindRecord, NameOrIdMatchesAndTheLastMatchWins) {
    // Covers awkward entries: one that is no object, one whose name is a number and one without a
    // name. The last two can still be found by id, so a bad name must not stop the search.
    const nlohmann::json records = nlohmann::json::parse(R"([
        {"name": "A", "id": "1", "tag": "first"},
        "not an object",
        {"name": 5, "id": "2", "tag": "number name"},
        {"id": "3", "tag": "no name"},
        {"name": "1", "id": "4", "tag": "name equals an id"}
    ])");
    auto tag = [&](const std::string& drive) {
        const nlohmann::json* r = kvfs_entry::find_record(records, drive);
        return r ? (*r)["tag"].get<std::string>() : std::string("none");
    };
    EXPECT_EQ(tag("A"), "first");
    EXPECT_EQ(tag("2"), "number name");
    EXPECT_EQ(tag("3"), "no name");
    // "1" fits the first record by id and the last by name. The later position decides, not the
    // kind of match.
    EXPECT_EQ(tag("1"), "name equals an id"); // id of the first, name of the last
    EXPECT_EQ(tag("missing"), "none");
    // An empty request finds nothing, not even the record that has no name.
    EXPECT_EQ(tag(""), "none");
}

TEST_F(TempHome, ConnectionsFileThatIsMissingOrNotAnArrayIsAnEmptyList) {
    std::string error;
    // A missing file is the normal state before a drive is set up, so it gives an empty list and
    // no error. The contents below give an empty list too, but with a reason, which is how a
    // caller tells the two apart.
    EXPECT_EQ(kvfs_entry::read_connections_file(orbisk::paths::connections_file(), &error), nlohmann::json::array());
    EXPECT_EQ(error, "");
    // Broken JSON, valid JSON that is an object and an empty file all count as unusable.
    for (const char* content : {"{not json", R"({"name": "A"})", ""}) {
        write_connections(content);
        error.clear();
        EXPECT_EQ(kvfs_entry::read_connections_file(orbisk::paths::connections_file(), &error),
                  nlohmann::json::array());
        EXPECT_NE(error, "") << content;
    }
    write_connections(R"([{"name": "A"}])");
    // The error argument may be left out by callers that need just the list.
    EXPECT_EQ(kvfs_entry::read_connections_file(orbisk::paths::connections_file()).size(), 1u);
}

TEST_F(TempHome, SupportPathsFollowHomeAndXdgDataHome) {
    EXPECT_EQ(orbisk::paths::support_folder(), (home_.path() / "data" / "Orbisk").string());
    EXPECT_EQ(orbisk::paths::connections_file(), (home_.path() / "data" / "Orbisk" / "favorites.json").string());
    // The XDG rules say that a relative path here is to be ignored, so the result falls back to
    // .local/share under HOME, the same as with the variable unset. TearDown puts the old value
    // back.
    setenv("XDG_DATA_HOME", "relative/path", 1);
    EXPECT_EQ(orbisk::paths::support_folder(), (home_.path() / ".local/share/Orbisk").string());
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(orbisk::paths::support_folder(), (home_.path() / ".local/share/Orbisk").string());
    EXPECT_EQ(orbisk::paths::cloud_storage_folder(), (home_.path() / "CloudStorage").string());
    // Blanks are dropped from the drive's name. In the next line the slashes turn into "_", so
    // "a/../b" becomes the one folder name "a_.._b" and cannot lead out of the CloudStorage
    // folder.
    EXPECT_EQ(orbisk::paths::drive_folder("My Work Drive"), (home_.path() / "CloudStorage/Orbisk-MyWorkDrive").string());
    EXPECT_EQ(orbisk::paths::drive_folder("a/../b"), (home_.path() / "CloudStorage/Orbisk-a_.._b").string());
}

TEST_F(TempHome, ApplicationMountFolderIsPrivateAndFixed) {
    const std::string folder = orbisk::paths::application_mount_folder("abc");
    EXPECT_EQ(folder, orbisk::paths::support_folder() + "/engine-root");
    struct stat st {};
    // The function creates the folder as well as naming it, and with access for the owner alone:
    // the mode bits must be exactly 0700.
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The argument normally has no effect, so different drives get the same folder. "Quorvane2" is
    // the exception with a folder of its own.
    EXPECT_EQ(orbisk::paths::application_mount_folder("other"), folder);
    EXPECT_EQ(orbisk::paths::application_mount_folder("Quorvane2"), orbisk::paths::support_folder() + "/engine-root-2");
}

// A candidate is free if nothing is there or if it is an empty folder, which is then removed.
// Otherwise " 1", " 2" and so on are tried. The chosen path is returned but not created, as the
// check after the first call shows.
TEST_F(TempHome, MountPathSkipsTakenCandidatesAndRemovesEmptyFolders) {
    const std::string base = (home_.path() / "Drive").string();
    fs::create_directories(base);                      // empty: removed and taken
    EXPECT_EQ(kvfs_entry::choose_mount_path(base), base);
    EXPECT_FALSE(fs::exists(base));
    fs::create_directories(base + "/inside");          // not empty: kept
    std::ofstream(base + " 1") << "a file";           // a file is taken too
    // The base folder has something in it and " 1" is a file, so " 2" is the first free name.
    EXPECT_EQ(kvfs_entry::choose_mount_path(base), base + " 2");
    // Fills the numbers 2 to 19 with folders that are not empty, so together with the file at " 1"
    // the next free name is " 20".
    for (int n = 2; n < 20; ++n) fs::create_directories(base + " " + std::to_string(n) + "/x");
    EXPECT_EQ(kvfs_entry::choose_mount_path(base), base + " 20");
}

// The key before the "=" decides what is hidden. The key itself stays readable, so a log still
// tells which argument was given.
TEST(PrintableArgument, SecretValuesAreNeverEchoed) {
    EXPECT_EQ(kvfs_entry::printable_argument("password=hunter2"), "password=<redacted>");
    EXPECT_EQ(kvfs_entry::printable_argument("refresh_token=abc"), "refresh_token=<redacted>");
    EXPECT_EQ(kvfs_entry::printable_argument("host=example.com"), "host=example.com");
    EXPECT_EQ(kvfs_entry::printable_argument("--mount"), "--mount");
}

// In this mode an unknown drive is no failure of the run: the status is 0, the reason goes to
// standard error, no message line is sent and the stop flag stays 0. The next test runs the same
// request without --tarnwell and expects 1.
TEST_F(TempHome, DriveNotFoundInTheApplicationsModeSendsNothingAndLeavesTheFlag) {
    write_connections(R"([{"name": "A", "id": "1", "type": "s3", "username": "u"}])");
    std::atomic<int> quit{0};
    // Both streams are captured because the test needs to know where the text went: the reason
    // belongs on one, and the arguments must not show up as lines on the other.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"kvfs", "--mount", "nope", "--foreground", "--tarnwell"}, &quit), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot find the drive named: nope in " +
                                                          orbisk::paths::connections_file() + "\n"),
              std::string::npos);
    // The arguments are not echoed on a line each (the log names them).
    EXPECT_EQ(out.find("\nnope\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n--tarnwell\n"), std::string::npos) << out;
    EXPECT_EQ(quit.load(), 0);
    EXPECT_TRUE(messages().empty());
}

TEST_F(TempHome, DriveNotFoundOutsideTheApplicationsModeReturnsOne) {
    write_connections("[]");
    std::atomic<int> quit{0};
    EXPECT_EQ(run({"kvfs", "--mount", "nope", "--foreground"}, &quit), 1);
}

TEST_F(TempHome, DrivesThatCannotStartReportAFailureForThatDriveOnly) {
    // Each record fails at a different step: a type in the wrong case, an empty type, a known type
    // without a usable secret, and a record without its "username".
    write_connections(R"([
        {"name": "Upper", "id": "u1", "type": "S3", "username": "u"},
        {"name": "Empty", "id": "e1", "type": "", "username": "u"},
        {"name": "Dav", "id": "d1", "type": "clouddrive", "username": "u"},
        {"name": "Partial", "id": "p1", "type": "s3"}
    ])");
    // umask() can be read only by setting it, hence the two calls. The engine runs inside this
    // process, so a mask it changed and left behind would apply to the tests that follow.
    const mode_t mask_before = umask(022);
    umask(mask_before);
    for (const char* drive : {"u1", "e1", "d1", "p1"}) {
        std::atomic<int> quit{0};
        EXPECT_EQ(run({"kvfs", "--mount", drive, "--foreground", "--tarnwell"}, &quit), 1) << drive;
        EXPECT_EQ(quit.load(), 0) << drive;
    }
    const std::vector<std::string> got = messages();
    // Four starts, four messages: a drive reports once, under its own id. The runs follow one
    // another, so the order is that of the loop.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "u1:KESTRUNE_CONNECT_FAILURE:Unknown connection type \"S3\"");
    EXPECT_EQ(got[1], "e1:KESTRUNE_CONNECT_FAILURE:No connection type specified");
    // For this one only the id and the code are fixed; the wording after them is left open.
    EXPECT_EQ(got[2].rfind("d1:KESTRUNE_CONNECT_FAILURE:", 0), 0u) << got[2];
    EXPECT_EQ(got[3], "p1:KESTRUNE_CONNECT_FAILURE:The connection record has no \"username\"");
    // The process's file-creation mask is the application's own.
    const mode_t mask_after = umask(022);
    umask(mask_after);
    EXPECT_EQ(mask_after, mask_before);
}

TEST_F(TempHome, AnIdThatIsNotOneFolderNameIsRefused) {
    KvFS engine;
    // The id becomes part of the name of the drive's cache folder, after the type and a dash. A
    // slash in it would turn one name into a path, so init() has to give up before it creates a
    // folder.
    engine.options = {{"type", "s3"}, {"id", "../escape"}, {"cacheLocation", home_.str() + "/cache"}};
    EXPECT_EQ(engine.init(), -1);
    EXPECT_FALSE(fs::exists(home_.path() / "escape"));
    EXPECT_FALSE(fs::exists(home_.path() / "s3-"));
}

// real_main is called inside a host process, so a command that ended the process would take its
// host with it. Here it would end the test run.
TEST_F(TempHome, OneShotCommandsReturnInsteadOfEndingTheProcess) {
    // The number 7 in the list is no record; the listing skips it and still succeeds.
    write_connections(R"([{"name": "First Drive", "id": "1", "type": "s3", "username": "u"}, 7])");
    std::atomic<int> quit{0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"kvfs", "--list"}, &quit), 0);
    const std::string listed = testing::internal::GetCapturedStdout();
    EXPECT_NE(listed.find("Name         Id  Drive Type\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("First Drive  1   s3\n"), std::string::npos) << listed;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"kvfs", "--help"}, &quit), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Usage: kvfs COMMAND"), std::string::npos);
    // A mistake on the command line: what is wrong and the usage on
    // standard error, status 2.
    const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
        {{"kvfs"}, "kvfs: no command given"},
        {{"/opt/bin/kvfs", "--foreground"}, "kvfs: no command given"},
        {{"kvfs", "--bogus"}, "kvfs: unknown option --bogus"},
        {{"kvfs", "--list", "-x"}, "kvfs: unknown option -x"},
        {{"kvfs", "--mount"}, "kvfs: "}, // a value is missing
        {{"kvfs", "a-word"}, "kvfs: no command given"},
    };
    for (const auto& [args, said] : mistakes) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(args, &quit), 2) << args.back();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(said, 0), 0u) << err;
        EXPECT_NE(err.find("Usage: kvfs COMMAND"), std::string::npos) << err;
        // A script that reads standard output must not receive the usage text there after a
        // mistake.
        EXPECT_EQ(out.find("Usage"), std::string::npos) << out;
    }
    {
        // The configuration server's port is taken: a message and status 1.
        httplib::Server holder;
        // Binding is enough to occupy the port; the server does not have to listen. If another
        // process on the machine has it, held is false and --config must fail just the same, but
        // the check for this program's name is skipped.
        const bool held = holder.bind_to_port("127.0.0.1", 28080);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run({"kvfs", "--config"}, &quit), 1);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("28080"), std::string::npos) << held;
        // This very program holds it, and says so.
        if (held) {
            EXPECT_NE(said.find("taken by engine_entry_test (process " + std::to_string(getpid()) + ")"),
                      std::string::npos)
                << said;
        }
    }
    EXPECT_EQ(quit.load(), 0);
}

TEST(BackendFactory, TypesAreExactAndUnbuiltOnesSayWhy) {
    for (const char* type : {"webdav", "nextcloud", "swift", "hubic", "cloudfiles", "onedrive", "onedrivebusiness",
                             "sharepoint", "gdrive", "dropbox", "box", "b2", "gcloud", "sftp", "ftp", "clouddrive",
                             "quorvane", "s3"})
        EXPECT_TRUE(is_known_connection_type(type)) << type;
    // Matching is exact: upper case, a blank at the end and an empty name are all refused, with no
    // trimming or folding of case.
    for (const char* type : {"S3", "smb", "", "s3 "}) EXPECT_FALSE(is_known_connection_type(type)) << type;
    // A type that is not known gives a null connection and the reason beside it, so the caller has
    // a text to report and need not catch an exception.
    BackendChoice upper = make_backend("S3", nullptr);
    EXPECT_EQ(upper.connection, nullptr);
    EXPECT_EQ(upper.failure, "Unknown connection type \"S3\"");
    BackendChoice unbuilt = make_backend("nosuchtype", nullptr);
    EXPECT_EQ(unbuilt.connection, nullptr);
    EXPECT_EQ(unbuilt.failure, "Unknown connection type \"nosuchtype\"");
    for (const char* type : {"webdav", "nextcloud", "ftp"}) EXPECT_NE(make_backend(type, nullptr).connection, nullptr) << type;
}

TEST(LogIds, CountUpFromWhereverTheyAre) {
    // The counter is shared by the process and other tests may have moved it, so the test checks
    // the step and not a fixed number.
    const int first = next_log_id();
    EXPECT_EQ(next_log_id(), first + 1);
}

TEST_F(TempHome, ADatabaseThatCannotBeOpenedEndsThatDriveWithOneFailure) {
    const std::string cache = home_.str() + "/cache";
    // A folder where the database file should be: SQLite cannot open it.
    fs::create_directories(cache + "/webdav-dbfail/kvfs_files.db");
    KvFS engine;
    engine.options = {{"type", "webdav"}, {"id", "dbfail"}, {"cacheLocation", cache}, {"mountPath", "/m"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine.init(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't open database: "), std::string::npos) << err;
    // The same reason has to reach three places: standard error, failure() and one message line
    // under the drive's id.
    EXPECT_EQ(engine.failure().rfind("Can't open database: ", 0), 0u) << engine.failure();
    const std::vector<std::string> got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("dbfail:KESTRUNE_CONNECT_FAILURE:Can't open database: ", 0), 0u) << got[0];
    // A failed start leaves no connection behind, so the caller must check init() before it uses
    // one.
    EXPECT_EQ(engine.get_connection(), nullptr);
}

TEST_F(TempHome, TheCacheFolderIsPrivateAndCacheLocationEmptyMeansTheSupportFolder) {
    KvFS engine;
    // An empty cacheLocation counts as not given; it must not turn into a path that begins at the
    // file system's root.
    engine.options = {{"type", "clouddrive"}, {"id", "priv"}, {"cacheLocation", ""}};
    EXPECT_EQ(engine.init(), -1); // no secret is given, but the folders are made first
    EXPECT_EQ(engine.support_folder(), orbisk::paths::support_folder());
    EXPECT_EQ(engine.drive_folder(), orbisk::paths::support_folder() + "/clouddrive-priv");
    // data_root() is the same folder with a slash at the end, so file names can be appended to it
    // directly.
    EXPECT_EQ(engine.data_root(), engine.drive_folder() + "/");
    struct stat st {};
    ASSERT_EQ(stat(engine.drive_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

namespace {

// A temporary home whose keychain is an in-memory store.
class KeyringHome : public TempHome {
protected:
    // The base class goes first so that home and callback are ready before the store is put in
    // place.
    void SetUp() override {
        TempHome::SetUp();
        orbisk::keychain::set_default_store(&keychain_);
    }
    // The base class waits for the engines to finish. The store is removed after that, because an
    // engine still running could look up a secret in it.
    void TearDown() override {
        TempHome::TearDown();
        orbisk::keychain::set_default_store(nullptr);
    }
    orbisk::keychain::MemoryStore keychain_;
};

// Looks for the whole line among the messages kept so far, so one that came before the call counts
// as well. Gives false when the limit passes without it.
bool wait_for(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return orbisk_test::wait_until(
        [&] {
            const std::vector<std::string> got = messages();
            return std::count(got.begin(), got.end(), line) > 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

} // namespace

TEST_F(KeyringHome, DrivesWithoutASecretOrAServerReportWhyAndNeverConnected) {
    // The secret is kept in the keyring under the server and the user name.
    keychain_.add("http://127.0.0.1:9", "AKIDELSEWHERE", "secret-elsewhere");
    // Stored under an empty server name on purpose: a drive without a server must be refused for
    // that reason, and not be given this secret by a lookup with an empty key.
    keychain_.add("", "AKIDNOHOST", "secret-without-server");
    write_connections(R"([
        {"name": "No Secret", "id": "nosecret", "type": "s3", "host": "http://127.0.0.1:9", "username": "AKIDNONE"},
        {"name": "Other Server", "id": "otherserver", "type": "s3", "host": "http://127.0.0.1:10",
         "username": "AKIDELSEWHERE"},
        {"name": "No Host", "id": "nohost", "type": "s3", "username": "AKIDNOHOST"},
        {"name": "Empty Server", "id": "emptyserver", "type": "s3", "server": "", "username": "AKIDNOHOST"}
    ])");
    // AKIDELSEWHERE does have a secret, but for port 9 while the record names port 10. User name
    // and server must both match, so it is reported as having none.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"nosecret", "nosecret:KESTRUNE_CONNECT_FAILURE:No secret for AKIDNONE at http://127.0.0.1:9 in the keyring"},
        {"otherserver",
         "otherserver:KESTRUNE_CONNECT_FAILURE:No secret for AKIDELSEWHERE at http://127.0.0.1:10 in the keyring"},
        {"nohost", "nohost:KESTRUNE_CONNECT_FAILURE:The connection names no server"},
        {"emptyserver", "emptyserver:KESTRUNE_CONNECT_FAILURE:The connection names no server"},
    };
    for (const auto& [drive, failure] : expected) {
        // A drive that wrongly connects runs its command server: it is told
        // to stop once it says so, and the test fails on its status.
        std::atomic<int> quit{0};
        // -1 stands for "still running"; it is not a status this test expects real_main to return.
        std::atomic<int> status{-1};
        // The run gets its own thread because a drive that connects would not return. The drive
        // name is captured as a copy with its own name, since C++17 does not let a lambda capture
        // a structured binding directly.
        std::thread engine([&, drive = drive] {
            status = run({"kvfs", "--mount", drive, "--foreground", "--tarnwell"}, &quit);
        });
        const std::string connected = drive + ":KESTRUNE_CONNECT_PROGRESS:drive_connected";
        // Ends as soon as the run has returned or the drive says it has connected, so the usual
        // case does not use up the 30 seconds.
        orbisk_test::wait_until(
            [&] {
                const std::vector<std::string> got = messages();
                return status.load() != -1 || std::count(got.begin(), got.end(), connected) > 0;
            },
            std::chrono::seconds(30));
        // Without this request a drive that did connect would keep join() waiting.
        if (status.load() == -1) quit = 1;
        engine.join();
        EXPECT_EQ(status.load(), 1) << drive;
    }
    std::vector<std::string> want;
    for (const auto& row : expected) want.push_back(row.second);
    EXPECT_EQ(messages(), want); // one failure each and no "drive_connected"
    // The stored secrets begin with "secret-", so this one search shows that none of them got into
    // a message.
    for (const std::string& line : messages()) EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
}

TEST_F(KeyringHome, ADriveWhoseServerIsDownStillConnectsAsItsSignInSendsNothing) {
    // An S3 drive signs each request with its keys: the sign-in asks the
    // server nothing, so a server that is down is no reason to refuse the
    // drive. It starts, serves what its cache holds, and every request to
    // the server reports its own failure.
    keychain_.add("http://127.0.0.1:9", "AKIDDOWN", "secret-of-a-drive-whose-server-is-down");
    write_connections(R"([{"name": "Down", "id": "downpeer", "type": "s3", "host": "http://127.0.0.1:9",
                           "username": "AKIDDOWN"}])");
    // Starts the drive through the entry the application uses, not through run(). It returns while
    // the drive goes on, so the test has to wait for the message.
    startup("downpeer");
    ASSERT_TRUE(wait_for("downpeer:KESTRUNE_CONNECT_PROGRESS:drive_connected"));
    // shutdownDrive takes a writable char pointer, which a string literal cannot give; the string
    // provides it and lives past the call.
    std::string id = "downpeer";
    shutdownDrive(id.data());
    EXPECT_TRUE(orbisk_test::wait_until([] { return kvfs_engines::stop_flag("downpeer") == 2; },
                                        std::chrono::seconds(30)));
}

TEST_F(TempHome, AConnectionsFileThatIsNotAJsonArrayEndsListAndMountWithAFailure) {
    const std::string file = orbisk::paths::connections_file();
    const std::string not_json = "d1:KESTRUNE_CONNECT_FAILURE:The connections file " + file + " is not a JSON array";
    const std::string unreadable = "d1:KESTRUNE_CONNECT_FAILURE:The connections file " + file + " cannot be read";
    // Collects the message lines over all cases, so a line too many or in the wrong place fails
    // the comparison at the end.
    std::vector<std::string> expected;
    // Text that is not JSON names where it stops being JSON.
    const struct {
        const char* content;
        // The position is where the parser gave up. In "{not json" the "n" could begin null, so
        // column 3, the "o", is the first wrong character. "[1," ends too early, at column 4.
        // Valid JSON that is not an array has no such place, so where is empty.
        std::string where;
    } cases[] = {{"{not json", ": it stops being JSON at line 1, column 3"},
                 {R"({"name": "A", "id": "d1"})", ""},
                 {"[1,", ": it stops being JSON at line 1, column 4"},
                 {"[\n  {\"name\": }\n]", ": it stops being JSON at line 2, column 12"},
                 {"<folder>", ""}};
    for (const auto& c : cases) {
        const char* content = c.content;
        // Clears what the case before left, be it a file or, after the last case, a folder.
        fs::remove_all(file);
        // A folder with the file's name exists but cannot be read as a file, which gives the other
        // of the two reasons.
        if (std::string(content) == "<folder>") fs::create_directories(file);
        else write_connections(content);
        const std::string reason = std::string(content) == "<folder>" ? unreadable : not_json + c.where;
        std::atomic<int> quit{0};
        testing::internal::CaptureStderr();
        EXPECT_EQ(run({"kvfs", "--list"}, &quit), 1) << content;
        // The same reason without the drive id and code: standard error gets the plain text, while
        // the message lines carry the prefix.
        const std::string said = reason.substr(std::strlen("d1:KESTRUNE_CONNECT_FAILURE:"));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(said), std::string::npos) << content;
        EXPECT_EQ(run({"kvfs", "--mount", "d1", "--foreground"}, &quit), 1) << content;
        EXPECT_EQ(run({"kvfs", "--mount", "d1", "--foreground", "--tarnwell"}, &quit), 1) << content;
        EXPECT_EQ(quit.load(), 0);
        // Two lines for each case, one from each --mount run, with and without --tarnwell. --list
        // belongs to no drive and sends none.
        expected.insert(expected.end(), 2, reason); // once per start
    }
    EXPECT_EQ(messages(), expected);

    // No file at all is an empty list: nothing is configured yet.
    fs::remove_all(file);
    // The contrast to the cases above: a missing file gives status 0 and just the heading, so a
    // first run is not reported as an error.
    std::atomic<int> quit{0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"kvfs", "--list"}, &quit), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Name  Id  Drive Type\n"), std::string::npos);
}
