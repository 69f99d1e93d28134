/*
 * Looks up the newest published version and tells the user how it compares with the running one.
 * checkForUpdates chains the steps: latestVersion fetches and reads the version file,
 * updateOutcome turns the result or its error into an alert, and the download page opens only when
 * a newer version was found. Versions are compared number by number, not as text.
 */
#include "tray/update.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/build_config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/text.h"
#include "platform/platform.h"

namespace belvane {

namespace {

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part, so
// the result is never empty.
std::vector<std::string> splitDots(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// A signed decimal ("+"/"-" then digits only); anything else is 0, overflow clamps.
std::int64_t componentValue(const std::string& raw) {
  const std::string s(trimAsciiSpace(raw));
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Covers an empty text as well as a sign with nothing after it.
  if (i == s.size()) return 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return 0;
  }
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise pass for an overflow
  // here.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string downloadSite() { return BELVANE_DOWNLOAD_SITE; }

Result<std::string> latestVersion(const HttpOptions& client, const std::string& base) {
  HttpRequest req;
  req.method = "GET";
  req.url = base + "downloads/Belvane.json";
  // The background scope isn't tied to the menu's loop, so quitting doesn't cancel the request.
  auto resp = httpDo(Scope::background(), req, client);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error(format("the site answered %s", resp->statusText));
  const Error unreadable("the site's version file couldn't be read");
  auto value = readFirstJson(resp->body);
  if (!value.ok()) return unreadable;
  std::string version;
  // A missing, wrongly typed or empty version gives the same error as broken JSON, so a successful
  // result is never an empty string.
  if (!readString(*value, "version", version).ok() || version.empty()) return unreadable;
  return version;
}

bool newerVersion(const std::string& site, const std::string& ours) {
  auto a = splitDots(site);
  auto b = splitDots(ours);
  // The shorter version is filled up with zeros, so "1.2" equals "1.2.0". The first difference
  // decides: for "1.10" against "1.9" the second parts are 10 and 9, and the site's is newer.
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    std::int64_t x = i < a.size() ? componentValue(a[i]) : 0;
    std::int64_t y = i < b.size() ? componentValue(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

UpdateAlert updateOutcome(const Result<std::string>& latest, const std::string& ours) {
  if (!latest.ok()) {
    // The cause stands inside brackets in the middle of a sentence: its own full stop goes.
    std::string cause = latest.error().message();
    if (!cause.empty() && cause.back() == '.') cause.pop_back();
    return {"Couldn't check for updates",
            "The Belvane site couldn't be reached (" + cause +
                "). Check this computer's internet connection, then try again.",
            false};
  }
  if (newerVersion(*latest, ours)) {
    return {"Belvane " + *latest + " is available",
            "You have version " + ours +
                ". The download page opens now: download the new version and install it over "
                "this one.",
            true};
  }
  // Also reached when the running version is higher than the site's, as newerVersion is false for
  // both cases.
  return {"Belvane is up to date", "Version " + ours + " is the newest.", false};
}

void checkForUpdates() {
  HttpOptions client;
  client.timeout = std::chrono::seconds(10);
  client.maxRedirects = 10;
  const std::string base = downloadSite();
  auto outcome = updateOutcome(latestVersion(client, base), BELVANE_VERSION);
  alert(outcome.title, outcome.message);
  if (outcome.openDownloads) openURL(base);
}

}  // namespace belvane
