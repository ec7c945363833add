// The File Provider interfaces: page tokens, names, folders and errors; the
// packed texts of items and inodes, the index of inodes by identifier.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/inode_index.h"
#include "platform/fileprovider/packed_texts.h"

#include <fstream>
#include <map>
#include <random>
#include "support/test_support.h"

namespace fp = orbisk::fileprovider;

// The numbers are checked both as raw bytes and as round trips, so a change of byte order fails
// here even if encoding and decoding change together.
TEST(FileProviderPage, OffsetsAreEightBytesLeastSignificantFirst) {
    // 200 is 0xC8 and fits the first byte. The explicit length of 8 keeps the seven zero bytes,
    // which a plain literal would lose at the first zero.
    EXPECT_EQ(fp::Page::fromOffset(200).data, std::string("\xC8\0\0\0\0\0\0\0", 8));
    // 450 needs two bytes and (1LL << 40) + 7 reaches the sixth, while -1 and INT64_MIN set the
    // top bit, so the sign has to survive too.
    for (std::int64_t v : std::initializer_list<std::int64_t>{0, 1, 200, 450, -1, (1LL << 40) + 7, INT64_MAX, INT64_MIN})
        EXPECT_EQ(fp::Page::fromOffset(v).toInt64(), v) << v;
    // Both starting pages read as offset 0, so the number alone doesn't tell the two sort orders
    // apart.
    EXPECT_EQ(fp::Page::initialPageSortedByDate().toInt64(), 0);
    EXPECT_EQ(fp::Page::initialPageSortedByName().toInt64(), 0);
    // Short data fills the low bytes; bytes past the eighth are ignored.
    EXPECT_EQ(fp::Page{std::string("\x01\x02", 2)}.toInt64(), 0x0201);
    EXPECT_EQ(fp::Page{std::string("\x05\0\0\0\0\0\0\0\xFF\xFF", 10)}.toInt64(), 5);
    EXPECT_EQ(fp::Page{}.toInt64(), 0);
}

TEST(FileProviderNames, OnlySafeComponentsPass) {
    struct Case {
        std::string name;
        // Only the exact names "." and ".." are refused, so "..a" passes. The length limit lies
        // between 255 and 256 bytes, and the name with a zero byte needs its explicit length to
        // reach the check whole.
        bool safe;
    } cases[] = {{"a.txt", true},  {"..a", true},           {".hidden", true},       {"", false},
                 {".", false},     {"..", false},           {"a/b", false},          {"/", false},
                 {std::string("a\0b", 3), false},           {std::string(255, 'x'), true},
                 {std::string(256, 'x'), false}};
    for (auto& c : cases) EXPECT_EQ(fp::isSafeName(c.name), c.safe) << c.name;
    // Unlike isSafeName, safeFolderName rewrites instead of refusing: the space becomes an
    // underscore, while dots and hyphens stay.
    EXPECT_EQ(fp::safeFolderName("com.tarnwell.My Drive.abc-1.rw"), "com.tarnwell.My_Drive.abc-1.rw");
    EXPECT_EQ(fp::safeFolderName("../x/y"), ".._x_y");
    // Leading dots are harmless in ".._x_y", which is one component, but a bare ".." would still
    // name the parent, so it gets a prefix.
    EXPECT_EQ(fp::safeFolderName(".."), "_..");
    EXPECT_EQ(fp::safeFolderName(""), "_");
}

TEST(FileProviderFolders, StrictlyInsideFollowsLinksAndFoldsDots) {
    orbisk_test::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path folder = dir.path() / "fetch";
    fs::create_directories(folder / "a" / "b");
    fs::create_directories(dir.path() / "outside");
    // Shares its first letters with "fetch", so a comparison of path strings without regard to the
    // separator would wrongly take fetch2/file as inside.
    fs::create_directories(dir.path() / "fetch2");
    fs::create_symlink(dir.path() / "outside", folder / "out");     // a link leading out
    fs::create_symlink(folder / "a", folder / "in");                 // a link staying inside
    fs::create_symlink(folder, dir.path() / "via");                  // the folder through a link
    // Existing files as well as missing ones: an existing path is decided
    // by the kernel's resolution below the folder, a missing one by the
    // look at each part.
    for (const fs::path& file : {folder / "a" / "file", folder / "a" / "b" / "file", dir.path() / "outside" / "file",
                                 dir.path() / "fetch2" / "file", dir.path() / "file"})
        std::ofstream(file) << "x";
    const std::string f = folder.string();
    // Links are followed before ".." is applied. "out/../file" goes to outside, then up to the
    // temporary directory's own file, so it is refused, though folding the text alone would give
    // fetch/file. "a/.." comes back to the folder itself, which is not strictly inside.
    const struct {
        std::string folder, file;
        bool inside;
    } cases[] = {
        {f, f + "/a/b/file", true},
        {f, f + "/a/b/missing/deeper", true},
        {f + "/", f + "/a/file", true},
        {f, f + "/a/../a/file", true},
        {f, f + "/a/b/../file", true},
        {f, f + "/a//b/./file", true},
        {f, f + "/a/b", true},
        {f, f + "/a/missing", true},
        {f, f + "/in/file", true},
        {(dir.path() / "via").string(), f + "/a/file", true},
        {f, (dir.path() / "via" / "a" / "file").string(), true},
        {f, f, false},
        {f, f + "/.", false},
        {f, f + "/a/..", false},
        {f, f + "/../outside/file", false},
        {f, f + "/a/../../outside/file", false},
        {f, f + "/out/file", false},
        {f, f + "/out/../file", false},           // up from a link that leads out
        {f, f + "/out/../fetch2/file", false},
        {f, f + "/out", false},
        {f, f + "2/file", false},
        {f, dir.str() + "/file", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fp::isStrictlyInside(c.folder, c.file), c.inside) << c.folder << " " << c.file;
    }
}

TEST(FileProviderFolders, FollowHomeAndXdg) {
    orbisk_test::TempDir home;
    std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    // Copied before the first setenv, since the text getenv points to may change with the
    // environment. Afterwards old_data only tells whether the variable was set at all.
    std::string saved_data = old_data ? old_data : "";
    ::setenv("HOME", home.str().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(fp::supportFolder(), home.path() / ".local/share/Orbisk");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME counts as unset, so the result falls back to the default below
    // HOME.
    EXPECT_EQ(fp::supportFolder(), home.path() / ".local/share/Orbisk");
    ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    EXPECT_EQ(fp::supportFolder(), home.path() / "data/Orbisk");
    // The CloudStorage folder hangs off HOME even while XDG_DATA_HOME is set; only the support and
    // domain folders move with it.
    EXPECT_EQ(fp::cloudStorageFolder(), home.path() / "CloudStorage");
    EXPECT_EQ(fp::driveFolder("My S3 Drive"), home.path() / "CloudStorage/Orbisk-MyS3Drive");
    // A name with a slash gives an empty path, the sign of failure here, whereas spaces are simply
    // dropped.
    EXPECT_EQ(fp::driveFolder("a/b"), std::filesystem::path());
    EXPECT_EQ(fp::domainFolder("com.tarnwell.x.1.rw"), home.path() / "data/Orbisk/FileProvider/com.tarnwell.x.1.rw");

    // The manager's temporary folder is made on demand, private to the user.
    auto manager = fp::Manager::forDomain(fp::Domain{"com.tarnwell.x.1.rw", "x"});
    auto temp = manager->temporaryDirectory();
    // The result is either a path or something else, and std::get would throw on the wrong one, so
    // the test stops here first.
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(temp));
    struct stat st{};
    ASSERT_EQ(::stat(std::get<std::filesystem::path>(temp).c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::setenv("HOME", old_home.c_str(), 1);
    if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST(FileProviderErrors, MapToErrno) {
    EXPECT_EQ(fp::errnoFor(fp::errorForNonExistentItem("x")), ENOENT);
    EXPECT_EQ(fp::errorForNonExistentItem("x").identifier, "x");
    EXPECT_EQ(fp::errnoFor(fp::serverUnreachableError()), EIO);
    EXPECT_TRUE(fp::serverUnreachableError().is(fp::kFileProviderErrorDomain, -1004));
    EXPECT_EQ(fp::errnoFor(fp::posixError(ENOSPC)), ENOSPC);
    // Code 3 must not pass through as an errno, because only the POSIX domain's codes are errno
    // values; an unknown domain becomes EIO.
    EXPECT_EQ(fp::errnoFor(fp::Error{"Other", 3, {}, {}}), EIO);
}

TEST(FileProviderPackedTexts, EveryFieldComesBackAsSet) {
    // Lengths at the edges of one, two and three 7-bit groups, empty texts
    // (present, unlike unset ones) and bytes that are not text.
    const std::string sizes[] = {"", "a", std::string(127, 'x'), std::string(128, 'y'), std::string(16383, 'z'),
                                 std::string(16384, 'w'), std::string("\0\x80\xff", 3)};
    for (const auto& text : sizes) {
        for (std::size_t field = 0; field < fp::PackedTexts::kFields; ++field) {
            SCOPED_TRACE(std::to_string(text.size()) + " bytes in field " + std::to_string(field));
            fp::PackedTexts::Values values;
            values[field] = text;
            // Neighbours at both ends show whether a wrong length in the tested field shifts what
            // is stored around it. The conditions keep them from overwriting the tested field
            // itself.
            if (field != 0) values[0] = "first";
            if (field != fp::PackedTexts::kFields - 1) values[fp::PackedTexts::kFields - 1] = "last";
            fp::PackedTexts packed(values);
            // Fields left unset must come back as nullopt, not as empty texts.
            for (std::size_t f = 0; f < fp::PackedTexts::kFields; ++f) EXPECT_EQ(packed.get(f), values[f]) << f;
            fp::PackedTexts copy = packed;
            EXPECT_EQ(copy.get(field), std::optional<std::string_view>(text));
        }
    }
}

TEST(FileProviderPackedTexts, SettingAFieldKeepsTheOthers) {
    fp::PackedTexts packed;
    EXPECT_FALSE(packed.get(3));
    packed.set(3, "identifier");
    packed.set(1, "name");
    // The longer text can't fit in the old one's place, so the block has to be rebuilt without
    // disturbing field 1.
    packed.set(3, "another identifier, longer than before");
    EXPECT_EQ(packed.get(1), std::optional<std::string_view>("name"));
    EXPECT_EQ(packed.get(3), std::optional<std::string_view>("another identifier, longer than before"));
    // A field set from a view of the block itself.
    packed.set(2, packed.get(3));
    // The argument views memory that set may replace, so the text has to be copied before the old
    // block goes.
    EXPECT_EQ(packed.get(2), packed.get(3));
    packed.set(3, std::nullopt);
    EXPECT_FALSE(packed.get(3));
    // Field 2 holds its own copy, so clearing field 3 leaves it intact.
    EXPECT_EQ(packed.get(2), std::optional<std::string_view>("another identifier, longer than before"));
    packed.set(1, std::nullopt);
    packed.set(2, std::nullopt);
    for (std::size_t f = 0; f < fp::PackedTexts::kFields; ++f) EXPECT_FALSE(packed.get(f)) << f;
}

TEST(FileProviderPackedTexts, ASharedTextLivesAsLongAsItsLastHolder) {
    fp::SharedText empty;
    EXPECT_EQ(empty.view(), "");
    fp::SharedText a("parent identifier");
    fp::SharedText b = a;
    {
        fp::SharedText c(b);
        // c gives up its share of the first text, which a and b still hold, and its new text must
        // outlive the temporary.
        c = fp::SharedText("another");
        EXPECT_EQ(c.view(), "another");
        fp::SharedText moved(std::move(b));
        EXPECT_EQ(moved.view(), "parent identifier");
        // b was moved from above; this gives it a share again, which must last after moved is
        // destroyed at the end of the block.
        b = moved;
    }
    // Self-assignment must leave the count of holders balanced, as b still shares the text.
    a = a;
    EXPECT_EQ(a.view(), "parent identifier");
    EXPECT_EQ(b.view(), "parent identifier");
}

// The index against a plain map, under hashes that collide often and wrap
// round the table's end, through growth and shrinking.
TEST(FileProviderInodeIndex, FindsEveryEntryThroughInsertsAndErasures) {
    // With spread 1 the product is always 0, so just two hashes occur and nearly all entries
    // collide; 7 allows at most 14, and 1 << 20 makes collisions rare.
    for (std::size_t spread : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
        SCOPED_TRACE(spread);
        std::map<std::uint64_t, std::size_t> model;  // inode: its hash
        fp::InodeIndex index;
        // at() throws for an unknown inode, so the model must hold an inode whenever the index may
        // ask for its hash: it is added to the model before the index and removed after.
        auto hashOf = [&](std::uint64_t ino) { return model.at(ino); };
        std::mt19937_64 random(spread);
        // Inodes start at 1 because find returns 0 for no match.
        std::uint64_t next = 1;
        for (int step = 0; step < 20000; ++step) {
            // The first 10000 steps add 70 times in 100, a net growth to about 4000 entries. After
            // that 25 in 100 shrinks the table until it hovers near empty, where an empty model
            // forces an insert.
            const bool add = model.empty() || random() % 100 < (step < 10000 ? 70u : 25u);
            if (add) {
                // Hashes near the top of the table as well as low ones, with
                // the top 16 bits (kept in the slots) varied.
                const std::size_t hash = (random() % spread) * 0x9E3779B97F4A7C15ull ^ (random() % 3 ? 0 : ~std::size_t{0} >> 4);
                model[next] = hash;
                index.insert(hash, next, hashOf);
                ++next;
            } else {
                auto it = model.begin();
                std::advance(it, static_cast<long>(random() % model.size()));
                index.erase(it->second, it->first, hashOf);
                model.erase(it);
            }
            // Looking up every entry is costly, so it runs at intervals and once more on the last
            // step.
            if (step % 997 == 0 || step == 19999) {
                for (const auto& [ino, hash] : model)
                    ASSERT_EQ(index.find(hash, [&, ino = ino](std::uint64_t found) { return found == ino; }), ino);
                // next has not been inserted yet, so the predicate matches no entry and the search
                // must end by itself.
                ASSERT_EQ(index.find(12345, [&](std::uint64_t found) { return found == next; }), 0u);
            }
        }
        for (auto it = model.begin(); it != model.end();) {
            index.erase(it->second, it->first, hashOf);
            it = model.erase(it);
        }
        // The predicate accepts whatever it is offered, so a leftover entry reached from hash 0
        // would show up as a nonzero result.
        EXPECT_EQ(index.find(0, [](std::uint64_t) { return true; }), 0u);
    }
}
