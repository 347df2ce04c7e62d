// The Agones sidecar over HTTP with libcurl.

#include <curl/curl.h>

#include <string>

#include "AgonesSidecar.h"

namespace {

// Returning the full size tells libcurl that the answer's body was consumed; any other count would
// make it fail the transfer. Without a callback libcurl would write the body to stdout.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Owns one curl handle and one header list for its whole life. It cannot be copied, as two owners
// would free both twice, and the handle must not be used by two threads at once.
class HttpSidecar : public AgonesSidecar {
public:
    explicit HttpSidecar(unsigned short port) : base("http://127.0.0.1:" + std::to_string(port)) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        curl = curl_easy_init();
        headers = curl_slist_append(nullptr, "Content-Type: application/json");
    }
    ~HttpSidecar() override {
        curl_slist_free_all(headers);
        if (curl != nullptr) curl_easy_cleanup(curl);
        curl_global_cleanup();
    }
    HttpSidecar(const HttpSidecar&) = delete;
    HttpSidecar& operator=(const HttpSidecar&) = delete;

    bool send(const AgonesCall& call) override {
        // Creating the handle can fail; each call then counts as failed, and the reporter offers
        // it again later.
        if (curl == nullptr) return false;
        // The one handle keeps its connection to the sidecar open between calls.
        const std::string url = base + call.path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Replaces only the method's name, so a PUT goes out with the body set as POST fields
        // below.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        // libcurl keeps this pointer and does not copy the text. That holds because the transfer
        // finishes before this method returns, while the call is still alive.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, CALL_TIMEOUT_MS);
        // Keeps libcurl from using signals for its timeouts, which do not mix with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK) return false;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status == 200;
    }

private:
    const std::string base;
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
};

}  // namespace

std::unique_ptr<AgonesSidecar> httpSidecar(unsigned short port) { return std::make_unique<HttpSidecar>(port); }
