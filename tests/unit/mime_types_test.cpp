// Tests of the extension-to-media-type table and the content-type lookup.
#include "core/mime_types.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Pins the table's exact size and make-up, so adding, removing or retyping a row means updating
// the numbers here in the same change.
TEST(MimeTypes, TableShape) {
    EXPECT_EQ(mime_types_by_extension.size(), 817u);
    // The first and last keys in the table's order: digits sort before letters, so ".123" leads
    // and ".zmm" ends it.
    EXPECT_EQ(mime_types_by_extension.begin()->first, ".123");
    EXPECT_EQ(mime_types_by_extension.rbegin()->first, ".zmm");

    std::set<std::string> types;
    std::map<std::string, int> per_family;
    for (const auto& [ext, type] : mime_types_by_extension) {
        // A key needs the dot and at least one more character. ASSERT leaves the test on an empty
        // key, before ext[0] is read below.
        ASSERT_GE(ext.size(), 2u) << ext;
        EXPECT_EQ(ext[0], '.') << ext;
        // Lookup does not fold case, so a key with a capital would miss the usual lower-case file
        // names.
        for (char c : ext) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "upper case in key " << ext;
        // Must hold before the family is cut out: without a slash, find() gives npos and substr()
        // would count the whole type as a family.
        ASSERT_NE(type.find('/'), std::string::npos) << ext << " -> " << type;
        // Counts a type only the first time it is seen: ".html" and ".htm" both map to text/html
        // and add one to "text", not two.
        if (types.insert(type).second) per_family[type.substr(0, type.find('/'))]++;
    }
    EXPECT_EQ(types.size(), 623u);
    // Distinct types per family, not extensions; the nine counts add up to the 623 above.
    // Comparing whole maps also catches a family that is new or gone.
    const std::map<std::string, int> expected = {
        {"application", 486}, {"image", 37}, {"text", 35},    {"video", 27},        {"audio", 22},
        {"model", 8},         {"chemical", 6}, {"message", 1}, {"x-conference", 1},
    };
    EXPECT_EQ(per_family, expected);
}

TEST(MimeTypes, FixedRows) {
    // Grouped by type, the reverse of the table's direction. The lists are samples: a further
    // extension of the same type goes unnoticed here.
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"text/html", {".html", ".htm"}},
        {"text/plain", {".txt", ".text", ".log"}},
        {"text/css", {".css"}},
        {"text/csv", {".csv"}},
        {"application/javascript", {".js"}},
        {"application/json", {".json"}},
        {"application/xml", {".xml"}},
        {"application/pdf", {".pdf"}},
        {"application/zip", {".zip"}},
        {"application/x-gzip", {".gz", ".tgz"}},
        {"application/x-tar", {".tar"}},
        {"application/x-bzip2", {".bz2"}},
        {"application/x-rar-compressed", {".rar"}},
        {"application/octet-stream", {".a", ".bin", ".dmg", ".iso", ".pkg"}},
        {"application/x-msdownload", {".exe", ".dll", ".msi"}},
        {"application/msword", {".doc"}},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
        {"application/vnd.ms-excel", {".xls"}},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
        {"application/vnd.ms-powerpoint", {".ppt"}},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
        {"application/rtf", {".rtf"}},
        {"application/postscript", {".ai", ".eps", ".ps"}},
        {"application/epub+zip", {".epub"}},
        {"application/java-archive", {".jar"}},
        {"application/vnd.android.package-archive", {".apk"}},
        {"application/x-sh", {".sh"}},
        {"image/jpeg", {".jpe", ".jpeg", ".jpg"}},
        {"image/png", {".png"}},
        {"image/gif", {".gif"}},
        {"image/svg+xml", {".svg"}},
        {"image/bmp", {".bmp"}},
        {"image/tiff", {".tif", ".tiff"}},
        {"image/x-icon", {".ico"}},
        {"image/vnd.adobe.photoshop", {".psd"}},
        {"audio/mpeg", {".mp3"}},
        {"audio/ogg", {".oga", ".ogg"}},
        {"audio/x-wav", {".wav"}},
        {"audio/x-aac", {".aac"}},
        {"video/mp4", {".mp4"}},
        {"video/quicktime", {".mov", ".qt"}},
        {"video/x-m4v", {".m4v"}},
        {"video/mpeg", {".mpeg", ".mpg"}},
        {"video/x-msvideo", {".avi"}},
        {"video/ogg", {".ogv"}},
        {"video/3gpp", {".3gp"}},
        {"text/x-python", {".py"}},
        {"text/x-c", {".c", ".h"}},
        {"text/calendar", {".ics"}},
    };
    for (const auto& [type, exts] : rows) {
        for (const auto& ext : exts) {
            auto it = mime_types_by_extension.find(ext);
            // ASSERT, because the next line dereferences the iterator; one missing key therefore
            // ends the test and the later rows go unchecked.
            ASSERT_NE(it, mime_types_by_extension.end()) << ext;
            EXPECT_EQ(it->second, type) << ext;
            // The same answer must come through the path lookup, here with a folder and a base
            // name in front of the extension.
            EXPECT_EQ(content_type_for_path("dir/file" + ext), type) << ext;
        }
    }
}

TEST(MimeTypes, LookupEdgeCases) {
    // The key tried is the text from the last dot of the whole path: "archive.tar.gz" gives ".gz",
    // "my.pdf/README" gives ".pdf/README". With no dot or no matching key, the result is
    // application/octet-stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Photos/IMG_0001.JPG", "application/octet-stream"}, // keys are lower case, no folding
        {"Photos/IMG_0001.jpg", "image/jpeg"},
        {"Photos/IMG_0001.Jpg", "application/octet-stream"},
        {"my.folder/README", "application/octet-stream"},     // ".folder/README" is no key
        {"my.pdf/README", "application/octet-stream"},        // the folder's extension does not count
        {"archive.tar.gz", "application/x-gzip"},             // only the last "." counts
        {"notes.", "application/octet-stream"},               // "." alone is no key
        {".pdf", "application/pdf"},                          // a name that is only an extension
        {"docs/.pdf", "application/pdf"},
        {"Makefile", "application/octet-stream"},
        {"", "application/octet-stream"},
        {".", "application/octet-stream"},
    };
    // The quotes in the message keep the empty path and "." readable when a case fails.
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << '"' << path << '"';
}

// Pins known gaps. Giving one of these a row fails here and in TableShape, where the size would
// become 818.
TEST(MimeTypes, CommonExtensionsWithoutRow) {
    for (const char* ext : {".7z", ".flac", ".heic", ".m4a", ".md", ".mkv", ".webm", ".webp", ".yaml", ".yml"}) {
        EXPECT_EQ(mime_types_by_extension.count(ext), 0u) << ext;
        EXPECT_EQ(content_type_for_path(std::string("file") + ext), "application/octet-stream") << ext;
    }
}

TEST(MimeTypes, Base64Alphabet) {
    ASSERT_EQ(base64_chars.size(), 64u);
    // Order matters as well as content, since a character's position is its 6-bit value: 'A' is 0,
    // 'a' 26, '0' 52, '/' 63. Two swapped characters would still pass the size check.
    EXPECT_EQ(base64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

} // namespace
