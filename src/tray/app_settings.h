// The menu-bar app's own two first-run flags, kept in app.json in the data directory.
#pragma once

#include <string>

namespace belvane {

struct appSettings {
  bool LoginSetUp = false;  // "loginSetUp": the first-run login item set-up has been done
  bool Welcomed = false;    // "welcomed": the settings page has opened by itself once
};

// Both flags false when app.json is missing, unreadable or not JSON; a flag whose value is not a
// boolean stays false. Nothing is reported.
appSettings loadAppSettings(const std::string& dir);

// Writes app.json in place (0600), creating the directory (0700) when missing. Errors are
// ignored: the first-run steps then simply run again at the next start.
void saveAppSettings(const std::string& dir, const appSettings& flags);

}  // namespace belvane
