/*
 * Pairs each raw libcurl pointer with a stateless deleter for std::unique_ptr, so the matching
 * libcurl cleanup runs on every exit path.
 */
#pragma once

// Owners of libcurl's handles. Internal to the client.

#include <curl/curl.h>

#include <memory>

namespace net {

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
// Frees every node from the head on, so own only the head, never a node inside the list.
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

}  // namespace net
