// The HTTPS transport beneath every request of the cloud manager: JSON posts (zlib, then
// Base64), multipart file uploads, the trust anchor of each server, the vendor requests' proxy,
// and the two settings that record the outcome of the last post to the EDR server.
//
// Two kinds of server: the EDR server of the management console (base URL `Telvo.URL`, pinned
// certificate `Telvo.ServerCertificate`) and the vendor's cloud service (base URLs and CA
// certificate from the vendor file, tried in order, reached through the configured proxy).
// Both are verified by host name, and each trusts its pinned certificate alone.
//
// libcurl must be initialised once (curl_global_init) before any thread makes a request.
#pragma once

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SettingsDatabase;

// The reply of one request: received bytes followed by a NUL.
struct ResponseBuffer {
  ResponseBuffer();
  ~ResponseBuffer();
  ResponseBuffer(const ResponseBuffer&) = delete;
  ResponseBuffer& operator=(const ResponseBuffer&) = delete;

  char* data = nullptr;
  int32_t capacity = 0;
  int32_t length = 0;
  // Set when the server sent more than kReplyLimit bytes; the transfer was then broken off.
  bool tooLong = false;
};

// Bytes a reply buffer starts with.
constexpr int32_t kResponseBufferStart = 32768;
// The most a reply of either server may hold. Replies are JSON documents read whole: a batch
// acknowledgement, commands with their rules and file lists; none needs anywhere near this.
// Beyond it a server (or whoever poses as one) would only make the daemon hold its bytes.
constexpr int32_t kReplyLimit = 16 << 20;
// The user agent of every request.
constexpr const char* kCloudUserAgent = "3.2.5.351";

// Posts `body` to the server's base URL + `path` (a text beginning with "/"): the EDR server's
// `Telvo.URL` joined as it is, or each vendor base URL in turn until one answers. The reply
// text; empty when no server answered (or, for the vendor, without a vendor file).
std::string postToServer(SettingsDatabase* settings, const std::string& body, const std::string& path,
                         bool toEdrServer);

// A post's body as it travels: Base64 of its zlib stream (compressed true), or the body itself
// when compression fails.
std::string encodeCloudBody(const std::string& body, bool& compressed);

// One post to `url`, which gets "?z=1" (body compressed and Base64-encoded) or "?z=0" (sent as
// it is) appended. For the EDR server the outcome goes to `EDR.Status` and `EDR.CurlResult`.
// The body of any completed transfer is the reply, whatever its status; empty on failure.
std::string postCloudData(std::string& url, const std::string& body, SettingsDatabase* settings, bool toEdrServer);

// Uploads the open file `fd` (from its start) as a multipart form described by `form`:
// {"fileName", "fieldName", "extraFields": [{"name", "value"}...]}, to base URL + `path`.
// `scrambled`: the file is a quarantine copy, sent as the original bytes. The descriptor stays
// open. The reply text; empty when no server answered.
std::string uploadFileToServer(SettingsDatabase* settings, const std::string& path, const nlohmann::json& form, int fd,
                               bool scrambled, bool toEdrServer);
std::string transferFileUpload(const std::string& url, const nlohmann::json& form, SettingsDatabase* settings, int fd,
                               bool scrambled, bool toEdrServer);

// Opens a server-named file for upload: read only, never created, its own link not followed,
// regular files only (a FIFO, device or directory is refused without blocking), and nothing on
// the way looked up on a FUSE file system a user serves. -1 on any failure.
int openUploadFile(const std::wstring& path);

// The common options of a request's handle: the pinned certificate as the only trust anchor,
// host-name check, HTTPS only, time-outs of a post, reply callback, and for the vendor the
// proxy. False (traced) for a null handle. `certificate` must outlive the request.
bool setupCurlHandle(CURL* handle, SettingsDatabase* settings, const std::string& certificate, bool toEdrServer);
// The vendor requests' proxy from `CC.ProxyType` and its companions; "no proxy at all" unless
// type 1 (HTTP) or 2 (SOCKS5).
void applyProxySettings(CURL* handle, SettingsDatabase* settings);
// The certificate a server's connections trust: `Telvo.ServerCertificate` or the vendor's.
std::string serverCertificateText(SettingsDatabase* settings, bool toEdrServer);

// libcurl callbacks. The SSL-context one makes the connection trust the first certificate of
// the text alone (0), or fails it (77, CURLE_SSL_CACERT_BADFILE) when there is none.
CURLcode pinServerCertificate(CURL* handle, void* sslContext, void* certificateText);
size_t appendResponseChunk(char* data, size_t itemSize, size_t itemCount, void* responseBuffer);
size_t readPlainChunk(char* buffer, size_t itemSize, size_t itemCount, void* fdSlot);
size_t readQuarantinedChunk(char* buffer, size_t itemSize, size_t itemCount, void* fdSlot);
