// Fetching the version document. The transfer sits behind a small interface so the check can
// be driven by a fake; the real one uses libcurl with certificate and host verification on,
// only http and https, a size cap, deadlines, and a stop test that aborts a transfer early.
#pragma once

#include <functional>
#include <string>

#include "gui/app/upd_version_info.h"

class IVersionDocumentFetcher {
 public:
  virtual ~IVersionDocumentFetcher() = default;
  // Fetches url whole into *body. False on any transport error, a status other than 2xx, a
  // body larger than the cap, a passed deadline or when stopRequested() turns true.
  virtual bool Fetch(const std::string& url, std::string* body,
                     const std::function<bool()>& stopRequested) = 0;
};

struct FetchLimits {
  size_t nMaxBytes = kMaxVersionDocumentBytes;
  long nConnectTimeoutMs = 15000;
  long nTotalTimeoutMs = 30000;
  std::string strCaFile;  // extra CA bundle (tests); empty = the system's store
};

class CCurlVersionFetcher : public IVersionDocumentFetcher {
 public:
  explicit CCurlVersionFetcher(FetchLimits limits = {});
  bool Fetch(const std::string& url, std::string* body,
             const std::function<bool()>& stopRequested) override;

 private:
  FetchLimits m_limits;
};

// Fetch and parse: false when either fails (outputs empty).
bool DownloadVersionInfo(IVersionDocumentFetcher& fetcher, const std::string& url,
                         std::u16string_view programVersion, std::u16string_view packageKind,
                         VersionInfoResult* out, const std::function<bool()>& stopRequested);
