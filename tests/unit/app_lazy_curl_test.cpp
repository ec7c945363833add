// The libcurl stand-in of the `orbisk` program (app/shell/LazyCurl.cpp): every
// function reaches the library loaded on first use, and curl_easy_setopt
// passes its value on with the type of the option's range (a long, a
// pointer, a function, a 64-bit size), checked on a file:// transfer.
#define CURL_DISABLE_TYPECHECK
#include "app/shell/LazyCurl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_support.h"

namespace {

size_t collect(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

struct Fetched {
    CURLcode code;
    std::string body;
    curl_off_t downloaded = -1;
};

Fetched fetch(const std::string& url, curl_off_t from) {
    Fetched f{CURLE_FAILED_INIT, {}};
    CURL* curl = curl_easy_init();
    if (!curl) return f;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());       // pointer
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);          // long
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);  // function
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);       // pointer
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, from);  // 64-bit size
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &f.downloaded);
    curl_easy_cleanup(curl);
    return f;
}

TEST(LazyCurl, PreloadedLibraryServesTransfersWithEveryKindOfOption) {
    orbisk::app::preloadCurl();
    orbisk::app::preloadCurl();  // a second preload starts nothing
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    orbisk_test::TempDir dir;
    const std::string path = dir.str() + "/body.txt";
    std::string body;
    for (int i = 0; body.size() < 5000; ++i) body += std::to_string(i) + ",";
    body.resize(5000);
    std::ofstream(path) << body;

    // The offset to resume from arrives whole only when it is passed on as
    // 64 bits: 2^32 + 4990 cut to 32 bits would read from 4990.
    struct Case {
        curl_off_t from;
        CURLcode code;
    };
    for (const Case& c : {Case{0, CURLE_OK}, Case{4990, CURLE_OK},
                          Case{(curl_off_t{1} << 32) + 4990, CURLE_BAD_DOWNLOAD_RESUME}}) {
        const Fetched f = fetch("file://" + path, c.from);
        EXPECT_EQ(f.code, c.code) << c.from;
        if (c.code == CURLE_OK) {
            EXPECT_EQ(f.body, body.substr(static_cast<std::size_t>(c.from)));
            EXPECT_EQ(f.downloaded, 5000 - c.from);
        }
    }
    EXPECT_EQ(fetch("file://" + dir.str() + "/missing", 0).code, CURLE_FILE_COULDNT_READ_FILE);
}

TEST(LazyCurl, ListsEscapesAndMessagesComeFromTheLibrary) {
    curl_slist* list = curl_slist_append(nullptr, "A: 1");
    list = curl_slist_append(list, "B: 2");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->data, "B: 2");
    curl_slist_free_all(list);

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    char* escaped = curl_easy_escape(curl, "a b/c", 0);
    ASSERT_NE(escaped, nullptr);
    EXPECT_STREQ(escaped, "a%20b%2Fc");
    curl_free(escaped);
    curl_easy_reset(curl);
    curl_easy_cleanup(curl);
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

} // namespace
