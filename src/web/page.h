// The settings page: one HTML document rendered from the "page" template, compiled once
// (PreparePage in web.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "core/result.h"

namespace belvane {

struct PageData {
  belvane::Status S;
  std::vector<std::string> Devices;  // empty when listing failed
  // What the drop-down shows for a name, where that differs from the name itself; the option
  // then submits the name as its value.
  std::map<std::string, std::string> DeviceLabels;
  std::string DeviceListError;
  std::string Msg;
};

// The page for `data`. Every inserted value is escaped for HTML text and attribute values.
std::string renderPage(const PageData& data);

// Compiles a template text as the page's is compiled; the error is the template engine's.
Result<void> compileTemplate(std::string_view text);

}  // namespace belvane
