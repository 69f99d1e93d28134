#include "tray/app_settings.h"

#include "core/json.h"
#include "core/sys.h"

namespace belvane {

namespace {

std::string appJsonPath(const std::string& dir) { return dir + "/app.json"; }

}  // namespace

appSettings loadAppSettings(const std::string& dir) {
  appSettings flags;
  auto text = readFile(appJsonPath(dir));
  if (!text) return flags;
  auto value = readFirstJson(*text);
  if (!value) return flags;
  // A member of the wrong type leaves its flag false; the other is still read.
  (void)readBool(*value, "loginSetUp", flags.LoginSetUp);
  (void)readBool(*value, "welcomed", flags.Welcomed);
  return flags;
}

void saveAppSettings(const std::string& dir, const appSettings& flags) {
  if (!dir.empty() && !makeDirs(dir, 0700)) return;
  Json doc = Json::object();
  doc["loginSetUp"] = flags.LoginSetUp;
  doc["welcomed"] = flags.Welcomed;
  const std::string text = writeJson(doc, JsonLayout::Indented);
  (void)writeFile(appJsonPath(dir), text, 0600);
}

}  // namespace belvane
