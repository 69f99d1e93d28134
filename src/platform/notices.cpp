/*
 * Launches desktop tools, either waiting for them or not, and builds the text of an AppleScript
 * alert. Both launchers look the tool up on the search path first, and their result tells only
 * whether that look-up succeeded.
 */
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/portable.h"

namespace belvane {

namespace {

// One pass: the backslashes added here are not escaped again.
std::string escapeForAppleScript(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> commandLine(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), path);
  return args;
}

}  // namespace

bool runToolAndWait(const std::string& tool, std::vector<std::string> args) {
  const std::string path = lookPath(tool);
  if (path.empty()) return false;
  Invocation inv;
  inv.argv = commandLine(path, std::move(args));
  inv.stdoutMode = StdoutMode::Null;
  inv.stderrMode = StderrMode::Null;
  // Under the background scope no caller's cancellation cuts the wait short: this blocks until the
  // program ends.
  auto proc = Process::start(Scope::background(), std::move(inv));
  if (proc) (*proc)->wait();
  return true;
}

bool startTool(const std::string& tool, std::vector<std::string> args) {
  const std::string path = lookPath(tool);
  if (path.empty()) return false;
  (void)startDetached(commandLine(path, std::move(args)));
  return true;
}

std::string appleScriptAlert(const std::string& title, const std::string& message) {
  // A title of Say "hi" goes in as Say \"hi\", so its quotes don't end the literal.
  return "display alert \"" + escapeForAppleScript(title) + "\" message \"" +
         escapeForAppleScript(message) + "\" as informational";
}

}  // namespace belvane
