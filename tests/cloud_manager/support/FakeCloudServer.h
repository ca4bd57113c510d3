// The scripted fake cloud service / EDR server (fake_cloud_server.py) and its CONNECT proxy, as
// child processes of the test; and what the transport tests share.
#pragma once

#include "common/ScriptPeer.h"

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

class FakeCloudServer {
 public:
  // HTTPS with that certificate and key; `replies` as the script's --replies.
  FakeCloudServer(const std::string& directory, const std::string& certificate, const std::string& key,
                  const nlohmann::json& replies = nlohmann::json::object());
  // A CONNECT proxy.
  explicit FakeCloudServer(const std::string& directory);
  ~FakeCloudServer();
  FakeCloudServer(const FakeCloudServer&) = delete;
  FakeCloudServer& operator=(const FakeCloudServer&) = delete;

  int port() const { return peer_.port(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // The logged requests so far, oldest first.
  std::vector<nlohmann::json> requests() const;

  // Reads the script now, before a test enters a private namespace.
  static const std::string& script();

 private:
  void start(std::vector<std::string> arguments, const std::string& directory);

  ScriptPeer peer_;
  std::string logPath_;
};

// A port on 127.0.0.1 that refuses connections (bound once, then closed).
int refusedPort();
// Base64 decoding of the standard alphabet; the bytes.
std::string base64Decode(const std::string& text);
