// The settings record and its owner. comms.json in the data directory mirrors it; every change is
// applied under the store's lock and saved at once, atomically.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace belvane {

struct Config {
  std::string Quoril;     // "quoril", always written
  std::string Token;      // "token", omitted when empty
  std::string Church;     // "church", omitted when empty
  std::string APIKey;     // "apiKey", always written
  std::string APISecret;  // "apiSecret", always written
  std::string Device;     // "device", omitted when empty
};

// The service address used when comms.json has none; fixed when the program is built.
const char* defaultServiceAddress();

// `count` bytes from the system's cryptographic random source as unpadded base64url.
std::string randomString(std::size_t count);

class Store {
 public:
  static Result<std::unique_ptr<Store>> OpenStore(const std::string& dir);

  Config Get() const;
  // Applies `mutate` under the lock and saves; the change stays in memory even when the save fails.
  // `mutate` must not call Get or Update.
  Result<void> Update(const std::function<void(Config&)>& mutate);

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Result<void> saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  Config cfg_;
};

// The file's bytes for a record (two-space layout, no final newline).
std::string encodeConfig(const Config& cfg);
// The reading rules: one well-formed value or nothing; keys without letter case; wrong types and
// nulls leave fields empty. Returns false when the text is not well-formed JSON.
bool decodeConfig(const std::string& text, Config& out);

}  // namespace belvane
