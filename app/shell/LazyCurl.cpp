// The libcurl functions that `orbisk` calls, forwarded to libcurl.so.4 loaded
// with dlopen on first use (or ahead by preloadCurl). When the library cannot
// be loaded every call fails as libcurl's own do when not initialised:
// CURLE_FAILED_INIT, or no handle.
#define CURL_DISABLE_TYPECHECK  // the functions are defined here, not checked
#include "app/shell/LazyCurl.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <thread>

namespace {

// Defines libcurl entry points under their own names, so a caller links to these and each call
// goes through a table of function pointers that api() fills once. The first call, or the thread
// started by preloadCurl(), opens the library; calls made meanwhile wait, and later ones read the
// finished table. A failed load is not tried again, so the process then keeps getting the failure
// results. The fields take their types from curl's own declarations, which keeps the forwarded
// signatures in step with the header.
struct Api {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_escape) easy_escape = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The type comes from the field being filled, so a name paired with the wrong field still
// compiles; the two must be matched by hand.
template <typename F>
bool bind(void* library, const char* name, F& to) {
    to = reinterpret_cast<F>(::dlsym(library, name));
    return to != nullptr;
}

// The library's functions, all or none.
const Api* api() {
    static std::once_flag once;
    static Api loaded;
    static bool complete = false;
    // Returning from call_once guarantees that the lambda's writes are visible, so `complete` and
    // `loaded` need no lock afterwards.
    std::call_once(once, [] {
        // RTLD_LOCAL keeps the library's symbols from mixing with the functions of the same names
        // below. The handle is not closed, because the table points into the library until the
        // process ends.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        Api a;
        // The chain stops at the first missing symbol. Filling a local copy means a partial table
        // is dropped rather than published.
        complete = bind(library, "curl_global_init", a.global_init) && bind(library, "curl_easy_init", a.easy_init) &&
                   bind(library, "curl_easy_setopt", a.easy_setopt) &&
                   bind(library, "curl_easy_perform", a.easy_perform) &&
                   bind(library, "curl_easy_cleanup", a.easy_cleanup) &&
                   bind(library, "curl_easy_reset", a.easy_reset) &&
                   bind(library, "curl_easy_getinfo", a.easy_getinfo) &&
                   bind(library, "curl_easy_strerror", a.easy_strerror) &&
                   bind(library, "curl_easy_escape", a.easy_escape) && bind(library, "curl_free", a.free) &&
                   bind(library, "curl_slist_append", a.slist_append) &&
                   bind(library, "curl_slist_free_all", a.slist_free_all);
        if (complete) loaded = a;
    });
    return complete ? &loaded : nullptr;
}

// Joins the preloading thread when the program ends.
struct Preloader {
    std::mutex mutex;
    std::thread thread;
    ~Preloader() {
        std::lock_guard<std::mutex> lock(mutex);
        // Destroying a thread that is still joinable would call std::terminate.
        if (thread.joinable()) thread.join();
    }
};

Preloader& preloader() {
    static Preloader p;
    return p;
}

} // namespace

namespace orbisk::app {

void preloadCurl() {
    Preloader& p = preloader();
    std::lock_guard<std::mutex> lock(p.mutex);
    // A finished thread stays joinable until it is joined, so this test also turns away calls made
    // after the loading is done.
    if (!p.thread.joinable()) p.thread = std::thread([] { api(); });
}

} // namespace orbisk::app

extern "C" {

CURLcode curl_global_init(long flags) {
    const Api* a = api();
    return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    const Api* a = api();
    return a ? a->easy_init() : nullptr;
}

// The one value after the option is passed on as the type the option's
// number range gives it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Api* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    // The ranges ascend, so each test needs only an upper bound: CURLOPT_URL is 10002, which is
    // past the long range but below 20000, and is read as a pointer. Reading the wrong type with
    // va_arg is undefined, so a caller must pass a real long (1L, not 1) for a long option.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = a->easy_setopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = a->easy_setopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Function = void (*)();
        rc = a->easy_setopt(curl, option, va_arg(args, Function));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = a->easy_setopt(curl, option, va_arg(args, curl_off_t));
    } else {
        rc = a->easy_setopt(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
    const Api* a = api();
    return a ? a->easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
    if (const Api* a = api()) a->easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
    if (const Api* a = api()) a->easy_reset(curl);
}

// Every information item is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Api* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return a->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const Api* a = api();
    return a ? a->easy_strerror(code) : "libcurl could not be loaded";
}

char* curl_easy_escape(CURL* curl, const char* text, int length) {
    const Api* a = api();
    return a ? a->easy_escape(curl, text, length) : nullptr;
}

void curl_free(void* p) {
    // Without the library no curl memory was ever handed out, so there is nothing to release.
    if (const Api* a = api()) a->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Api* a = api();
    return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const Api* a = api()) a->slist_free_all(list);
}

} // extern "C"
