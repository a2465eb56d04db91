/*
 * Downloads a small document over HTTP or HTTPS into memory and hands it to the version parser.
 * DownloadVersionInfo drives one run on the caller's thread: it calls the fetcher, cuts the body
 * and parses it. Inside Fetch, one Transfer on the stack links two libcurl callbacks, and either
 * can end the transfer: OnData at the size cap, OnProgress on a stop request.
 */
#include "gui/app/upd_fetch.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace {

struct Transfer {
  std::string* body;
  size_t max;
  bool tooLarge = false;
  const std::function<bool()>* stop;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const uint64_t n = static_cast<uint64_t>(size) * count;
  // With the default cap of 65536, 60000 bytes held and a block of 6000 give 66000, so the block
  // is refused before anything is appended; a total of exactly 65536 still passes.
  if (static_cast<uint64_t>(t->body->size()) + n > t->max) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body->append(data, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl give up with an error; an empty stop function never stops the
  // transfer.
  return (*t->stop && (*t->stop)()) ? 1 : 0;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

CCurlVersionFetcher::CCurlVersionFetcher(FetchLimits limits) : m_limits(std::move(limits)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool CCurlVersionFetcher::Fetch(const std::string& url, std::string* body,
                                const std::function<bool()>& stopRequested) {
  body->clear();
  if (!StartsWith(url, "https://") && !StartsWith(url, "http://")) return false;
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  Transfer t{body, m_limits.nMaxBytes, false, &stopRequested};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may only lead to https, never from https down to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m_limits.strCaFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_limits.strCaFile.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Loopback never goes through a proxy of the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_limits.nConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_limits.nTotalTimeoutMs);
  // This refuses a body whose length is announced beforehand; one sent without a length is caught
  // by the count in OnData.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_limits.nMaxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default in libcurl, and without them the stop request would not be
  // looked at.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // libcurl reports a 404 page as a successful transfer, so the status is tested too; a partial or
  // unwanted body is dropped.
  if (rc != CURLE_OK || t.tooLarge || status < 200 || status > 299) {
    body->clear();
    return false;
  }
  return true;
}

bool DownloadVersionInfo(IVersionDocumentFetcher& fetcher, const std::string& url,
                         std::u16string_view programVersion, std::u16string_view packageKind,
                         VersionInfoResult* out, const std::function<bool()>& stopRequested) {
  *out = VersionInfoResult{};
  std::string body;
  if (!fetcher.Fetch(url, &body, stopRequested)) return false;
  // The document is text: like the reading it replaces, stop at the first zero byte.
  const size_t zero = body.find('\0');
  if (zero != std::string::npos) body.resize(zero);
  return ParseVersionDocument(body, programVersion, packageKind, out);
}
