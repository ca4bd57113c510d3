#include "cloud_manager/HttpsTransport.h"

#include "cloud_manager/VendorFile.h"
#include "foundation/JsonMembers.h"
#include "foundation/FileHelpers.h"
#include "foundation/Log.h"
#include "foundation/TextEncoding.h"
#include "foundation/VerifiedPath.h"
#include "service/QuarantineStore.h"
#include "settings/SettingsDatabase.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long kPostConnectSeconds = 10;
constexpr long kPostTotalSeconds = 10;
constexpr long kUploadConnectSeconds = 30;
constexpr long kUploadTotalSeconds = 3600;
constexpr size_t kProxyTextBytes = 2500;
constexpr int32_t kResponseGrowth = 8192;

// Frees a header list when the request ends, whichever way it ends.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

std::string replyText(const ResponseBuffer& response) {
  return std::string(response.data != nullptr ? response.data : "", response.data != nullptr ? response.length : 0);
}

constexpr const char* kReplyTooLongText = "reply too long";

// The reply is refused whole: a cut one is no JSON, and the caller sees a failed request.
void logReplyTooLong(const std::string& url) {
  logLine("ERROR", "[CM] Reply of %s refused: longer than %d bytes\n", url.c_str(), kReplyLimit);
}

void recordEdrOutcome(SettingsDatabase* settings, int32_t status, const std::wstring& message) {
  if (settings == nullptr) return;
  settings->setInt("EDR.Status", status, true);
  settings->setText("EDR.CurlResult", message, true);
}

// Reads into `buffer` from the descriptor behind `fdSlot`; the count read, 0 at the end, or
// CURL_READFUNC_ABORT when the read fails.
size_t readChunk(char* buffer, size_t itemSize, size_t itemCount, void* fdSlot) {
  const int fd = *static_cast<const int*>(fdSlot);
  const size_t wanted = itemSize * itemCount;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds a form part it has to send again (a retried connection, a redirect refused).
int seekUploadFile(void* fdSlot, curl_off_t offset, int origin) {
  const int fd = *static_cast<const int*>(fdSlot);
  return ::lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

}  // namespace

ResponseBuffer::ResponseBuffer() {
  data = static_cast<char*>(std::malloc(kResponseBufferStart));
  if (data != nullptr) {
    data[0] = '\0';
    capacity = kResponseBufferStart;
  }
}

ResponseBuffer::~ResponseBuffer() { std::free(data); }

std::string serverCertificateText(SettingsDatabase* settings, bool toEdrServer) {
  if (!toEdrServer) return builtInCaCertificate();
  return settings != nullptr ? settings->getString("Telvo.ServerCertificate", "") : std::string{};
}

void applyProxySettings(CURL* handle, SettingsDatabase* settings) {
  if (settings == nullptr) return;
  const int32_t type = settings->getInt("CC.ProxyType", 0);
  const std::string server = settings->getString("CC.ProxyServer", "");
  const int32_t port = settings->getInt("CC.ProxyPort", 0);
  const int32_t authenticate = settings->getInt("CC.ProxyAuth", 0);
  const std::string user = settings->getString("CC.ProxyUser", "");
  const std::string password = settings->getString("CC.ProxyPass", "");
  char proxy[kProxyTextBytes] = "";
  if (type == 1) {
    std::snprintf(proxy, sizeof proxy, "http://%s:%d", server.c_str(), port);
  } else if (type == 2) {
    std::snprintf(proxy, sizeof proxy, "socks5://%s:%d", server.c_str(), port);
    curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
  }
  // The empty text also keeps libcurl from taking a proxy from the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy);
  if (authenticate != 0 && type != 0) {
    char credentials[kProxyTextBytes];
    std::snprintf(credentials, sizeof credentials, "%s:%s", user.c_str(), password.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, credentials);
    OPENSSL_cleanse(credentials, sizeof credentials);
  }
}

bool setupCurlHandle(CURL* handle, SettingsDatabase* settings, const std::string& certificate, bool toEdrServer) {
  if (handle == nullptr) {
    debugTrace("Cl:: curl init failed");
    return false;
  }
  if (!toEdrServer) applyProxySettings(handle, settings);
  // The pinned certificate is the whole trust (see pinServerCertificate). libcurl fills the
  // context's store from its CA file and folder after the context callback has run, so
  // neither may be set: the system's CAs would join the pin.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &pinServerCertificate);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<char*>(certificate.c_str()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kPostConnectSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kPostTotalSeconds);
  // Both servers are checked by name: whoever holds a certificate from the trusted CA for
  // another host must not pass for the server that pushes rules and commands.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendResponseChunk);
  // Requests run on several threads: time-outs must not be signals.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A URL from the management server must not turn a post into plain HTTP or a local file.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  return true;
}

CURLcode pinServerCertificate(CURL* /*handle*/, void* sslContext, void* certificateText) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  const auto* text = static_cast<const char*>(certificateText);
  // The trust holds the pinned certificate alone: with the system's CAs beside it, any
  // publicly certified host could pass for the server.
  X509_STORE* store = X509_STORE_new();
  X509* certificate = nullptr;
  if (store != nullptr && text != nullptr) {
    BIO* memory = BIO_new_mem_buf(text, -1);
    if (memory != nullptr) {
      certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
      BIO_free(memory);
    }
  }
  bool added = false;
  if (certificate != nullptr) {
    added = X509_STORE_add_cert(store, certificate) == 1;
    X509_free(certificate);
  }
  ERR_clear_error();
  if (!added) {
    X509_STORE_free(store);
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set_cert_store(context, store);
  return CURLE_OK;
}

size_t appendResponseChunk(char* data, size_t itemSize, size_t itemCount, void* responseBuffer) {
  auto* response = static_cast<ResponseBuffer*>(responseBuffer);
  const size_t n = itemSize * itemCount;
  if (response->data == nullptr) return 0;
  // Taking fewer bytes than offered makes libcurl end the transfer with an error.
  if (n > static_cast<size_t>(kReplyLimit - response->length)) {
    response->tooLong = true;
    return 0;
  }
  const size_t needed = static_cast<size_t>(response->length) + n + 1;
  if (static_cast<size_t>(response->capacity) < needed) {
    // Doubling keeps a long reply from being copied once per chunk.
    const size_t grown = std::min(std::max(static_cast<size_t>(response->capacity) * 2, needed + kResponseGrowth),
                                  static_cast<size_t>(kReplyLimit) + 1);
    char* block = static_cast<char*>(std::realloc(response->data, grown));
    if (block == nullptr) return 0;
    response->data = block;
    response->capacity = static_cast<int32_t>(grown);
  }
  std::memcpy(response->data + response->length, data, n);
  response->length += static_cast<int32_t>(n);
  response->data[response->length] = '\0';
  return n;
}

size_t readPlainChunk(char* buffer, size_t itemSize, size_t itemCount, void* fdSlot) {
  return readChunk(buffer, itemSize, itemCount, fdSlot);
}

size_t readQuarantinedChunk(char* buffer, size_t itemSize, size_t itemCount, void* fdSlot) {
  const size_t got = readChunk(buffer, itemSize, itemCount, fdSlot);
  if (got != CURL_READFUNC_ABORT) scrambleQuarantineBytes(buffer, got);
  return got;
}

std::string encodeCloudBody(const std::string& body, bool& compressed) {
  uLongf packedLength = compressBound(static_cast<uLong>(body.size()));
  std::vector<Bytef> packed(packedLength);
  compressed = compress(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(body.data()),
                        static_cast<uLong>(body.size())) == Z_OK &&
               packedLength <= UINT32_MAX;
  return compressed ? base64Encode(packed.data(), static_cast<uint32_t>(packedLength)) : std::string{};
}

std::string postCloudData(std::string& url, const std::string& body, SettingsDatabase* settings, bool toEdrServer) {
  debugTrace("CL:: %s", url.c_str());
  std::string reply;
  bool compressed = false;
  const std::string encoded = encodeCloudBody(body, compressed);
  const std::string certificate = serverCertificateText(settings, toEdrServer);
  EasyHandle easy;
  if (!setupCurlHandle(easy.handle, settings, certificate, toEdrServer)) return reply;
  url += compressed ? "?z=1" : "?z=0";
  ResponseBuffer response;
  const std::string& sent = compressed ? encoded : body;
  char errorText[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  headers.list = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(easy.handle, CURLOPT_POST, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
  curl_easy_setopt(easy.handle, CURLOPT_USERAGENT, kCloudUserAgent);
  curl_easy_setopt(easy.handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers.list);
  const CURLcode result = curl_easy_perform(easy.handle);
  if (response.tooLong) {
    logReplyTooLong(url);
    if (toEdrServer) recordEdrOutcome(settings, 0, fromUtf8(kReplyTooLongText));
  } else if (result != CURLE_OK) {
    // Some failures (a malformed URL) leave the error buffer empty: then libcurl's text of the code.
    if (errorText[0] == '\0') std::snprintf(errorText, sizeof errorText, "%s", curl_easy_strerror(result));
    if (toEdrServer) recordEdrOutcome(settings, 0, fromUtf8(errorText));
    logLine("INFO ", "[CM][PostCloudData] curl failed %d : %s\n\n", static_cast<int>(result),
            curl_easy_strerror(result));
    logLine("INFO ", "[CM][PostCloudData] curl failed errbuff %s\n\n", errorText);
  } else {
    reply = replyText(response);
    if (toEdrServer) recordEdrOutcome(settings, 1, L"");
  }
  logLine("INFO ", "Cloud Requeset, Url : %s Res : %s\n", url.c_str(), reply.c_str());
  return reply;
}

std::string postToServer(SettingsDatabase* settings, const std::string& body, const std::string& path,
                         bool toEdrServer) {
  if (toEdrServer) {
    std::string url = (settings != nullptr ? settings->getString("Telvo.URL", "") : std::string{}) + path;
    return postCloudData(url, body, settings, true);
  }
  for (const std::string& base : builtInCloudBaseUrls()) {
    std::string url = base + path;
    std::string reply = postCloudData(url, body, settings, false);
    if (!reply.empty()) return reply;
  }
  return {};
}

std::string transferFileUpload(const std::string& url, const nlohmann::json& form, SettingsDatabase* settings, int fd,
                               bool scrambled, bool toEdrServer) {
  std::string reply;
  EasyHandle easy;
  const std::string certificate = serverCertificateText(settings, toEdrServer);
  if (!setupCurlHandle(easy.handle, settings, certificate, toEdrServer)) return reply;
  ResponseBuffer response;
  int fdSlot = fd;
  curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &appendResponseChunk);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(easy.handle, CURLOPT_CONNECTTIMEOUT, kUploadConnectSeconds);
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, kUploadTotalSeconds);
  curl_easy_setopt(easy.handle, CURLOPT_USERAGENT, kCloudUserAgent);
  const int64_t size = getFileSizeFd(fd);
  curl_mime* mime = curl_mime_init(easy.handle);
  bool ready = size >= 0 && ::lseek(fd, 0, SEEK_SET) == 0 && mime != nullptr;
  if (ready) {
    curl_mimepart* file = curl_mime_addpart(mime);
    ready = file != nullptr && curl_mime_name(file, stringMember(form, "fieldName").c_str()) == CURLE_OK &&
            curl_mime_filename(file, stringMember(form, "fileName").c_str()) == CURLE_OK &&
            curl_mime_data_cb(file, static_cast<curl_off_t>(size), scrambled ? &readQuarantinedChunk : &readPlainChunk,
                              &seekUploadFile, nullptr, &fdSlot) == CURLE_OK;
    const auto extra = form.is_object() ? form.find("extraFields") : form.end();
    if (ready && extra != form.end() && extra->is_array())
      for (const nlohmann::json& field : *extra) {
        curl_mimepart* part = curl_mime_addpart(mime);
        const std::string value = stringMember(field, "value");
        ready = ready && part != nullptr && curl_mime_name(part, stringMember(field, "name").c_str()) == CURLE_OK &&
                curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
      }
  }
  if (ready) {
    curl_easy_setopt(easy.handle, CURLOPT_MIMEPOST, mime);
    if (curl_easy_perform(easy.handle) == CURLE_OK)
      reply = replyText(response);
    else if (response.tooLong)
      logReplyTooLong(url);
  }
  logLine("INFO ", "Cloud File Requeset, Url : %s Res : %s\n", url.c_str(), reply.c_str());
  curl_easy_cleanup(easy.handle);
  easy.handle = nullptr;
  curl_mime_free(mime);
  return reply;
}

std::string uploadFileToServer(SettingsDatabase* settings, const std::string& path, const nlohmann::json& form, int fd,
                               bool scrambled, bool toEdrServer) {
  if (toEdrServer) {
    std::string base = settings != nullptr ? settings->getString("Telvo.URL", "") : std::string{};
    if (!base.empty() && base.back() == '/') base.pop_back();
    return transferFileUpload(base + path, form, settings, fd, scrambled, true);
  }
  for (const std::string& base : builtInCloudBaseUrls()) {
    std::string reply = transferFileUpload(base + path, form, settings, fd, scrambled, false);
    if (!reply.empty()) return reply;
  }
  return {};
}

int openUploadFile(const std::wstring& path) {
  // Read only and never created: the names come from a server, and root writing or creating
  // them would make empty files, fail on running programs and set off the guards' write events.
  // The folder is followed as the kernel follows it, the name itself not; neither is looked up
  // on a FUSE file system a user serves, whose server could hold this thread for good.
  std::string named = pathFromWide(path);
  // A name without a folder is one of the daemon's working folder, as open(2) takes it.
  if (!named.empty() && named.front() != '/') {
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr) return -1;
    named = std::string(folder) + "/" + named;
  }
  const size_t slash = named.rfind('/');
  if (slash == std::string::npos || slash + 1 == named.size()) return -1;
  const std::string folder = slash == 0 ? std::string("/") : resolvedPath(named.substr(0, slash));
  PathCheck check = PathCheck::Failed;
  return openFileNoLinks((folder == "/" ? folder : folder + "/") + named.substr(slash + 1), FileIdentity{}, &check);
}
