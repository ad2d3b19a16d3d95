#pragma once

#include <curl/curl.h>

namespace wexmap::http {

/// libcurl's entry points, loaded from libcurl.so.4 on first use. Help, usage
/// errors and dry runs never need HTTP, and linking libcurl would make every
/// start pay for loading it and the dozens of libraries it depends on (about
/// half the start-up time of a dry run).
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;

  /// The library, loaded and globally initialised once per process. Throws
  /// `Error` when it cannot be loaded or initialised.
  static const CurlLibrary& get();
};

}  // namespace wexmap::http
