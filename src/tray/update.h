// The update check behind "Check for Updates…": compare the download site's version file with
// ours, tell the user, and open the download page when a newer version exists.
#pragma once

#include <string>

#include "core/http.h"
#include "core/result.h"

namespace belvane {

// The download site's base address (ends in "/"), fixed when the program is built.
std::string downloadSite();

// The version named by <base>downloads/Belvane.json.
Result<std::string> latestVersion(const HttpOptions& client, const std::string& base);

// True when `site` is newer than `ours`, comparing dotted components as signed numbers.
bool newerVersion(const std::string& site, const std::string& ours);

struct UpdateAlert {
  std::string title;
  std::string message;
  bool openDownloads = false;
};
// The one alert a check ends in.
UpdateAlert updateOutcome(const Result<std::string>& latest, const std::string& ours);

// One check: one alert, then the download page when newer. Blocks until the alert is dismissed.
void checkForUpdates();

}  // namespace belvane
