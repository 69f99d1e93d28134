/*
 * Builds the settings page's HTML from a Mustache template held in the program's text. pageData
 * turns a PageData into a tree of template values, and renderPage runs that tree through a copy of
 * the one compiled template. Whatever counts as absent goes into the tree as `false`, so the
 * template's sections and inverted sections decide what is shown, and no HTML is put together in
 * code. PreparePage has to succeed before pages are rendered: NewWeb calls it first and exits on
 * its error, and renderPage does not check the template again.
 */
#include "web/page.h"

#include <kainjow/mustache.hpp>

#include "web/web.h"

namespace belvane {
namespace {

namespace mustache = kainjow::mustache;

// Sections open for a value that is present: a non-empty text, a true flag, a non-zero number or
// a non-empty list. Plain variables are HTML-escaped ({{{ }}} is never used), which suits both
// text and double-quoted attribute values.
constexpr char kPageTemplate[] = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Belvane</title>
<style>
:root{color-scheme:light dark;--ink:#1f2937;--muted:#6b7280;--rule:#e5e7eb;--bg:#f9fafb;--card:#fff;--accent:#2563eb;--green:#16a34a;--red:#dc2626}
@media (prefers-color-scheme:dark){:root{--ink:#f3f4f6;--muted:#9ca3af;--rule:#374151;--bg:#111827;--card:#1f2937;--accent:#60a5fa}}
body{margin:0;background:var(--bg);color:var(--ink);font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif;font-size:15px;line-height:1.5}
main{max-width:640px;margin:0 auto;padding:24px 16px}
h1{font-size:22px;margin:0 0 4px}
section{background:var(--card);border:1px solid var(--rule);border-radius:10px;padding:16px;margin:16px 0}
h2{font-size:16px;margin:0 0 8px}
p{margin:6px 0}
.muted{color:var(--muted);font-size:13px}
.good{color:var(--green)}
.bad{color:var(--red)}
input,select{font:inherit;padding:6px 8px;border:1px solid var(--rule);border-radius:6px;background:var(--card);color:var(--ink)}
button{font:inherit;padding:6px 14px;border:0;border-radius:6px;background:var(--accent);color:#fff;cursor:pointer}
button.plain{background:transparent;color:var(--ink);border:1px solid var(--rule)}
.msg{background:var(--card);border:1px solid var(--accent);border-radius:6px;padding:8px 12px}
ul{padding-left:18px;margin:4px 0}
</style>
</head>
<body>
<main>
<h1>Belvane</h1>
<p class="muted">This computer brings your Dante feeds and push-to-talk to the church's app, for phones on the church Wi-Fi.</p>
{{#Msg}}
<div class="msg" role="status">{{Msg}}</div>
{{/Msg}}
<section aria-label="Quoril">
<h2>Church</h2>
{{#S.Paired}}
<p class="good">Paired with <b>{{S.Church}}</b>.</p>
{{#S.LastError}}
<p class="bad">{{S.LastError}}</p>
{{/S.LastError}}
{{^S.LastError}}
{{#S.LastHeartbeat}}
<p class="muted">Last in touch with Quoril at {{S.LastHeartbeat}}.</p>
{{/S.LastHeartbeat}}
{{/S.LastError}}
<form method="post" action="/unpair"><button class="plain">Unpair</button></form>
{{/S.Paired}}
{{^S.Paired}}
<p>In Quoril, open <b>Varer › Setup</b>, choose <b>Get a pairing code</b>, and type it here.</p>
<form method="post" action="/pair"><input name="code" placeholder="ABCD-EFGH" maxlength="12" required autocomplete="off" aria-label="Pairing code"> <button>Pair</button></form>
{{/S.Paired}}
</section>
<section aria-label="Dante">
<h2>Dante Virtual Soundcard</h2>
<form method="post" action="/device"><select name="device" aria-label="Audio input"><option value="">Choose…</option>{{#Devices}}<option{{#Value}} value="{{Value}}"{{/Value}}{{#Selected}} selected{{/Selected}}>{{Label}}</option>{{/Devices}}</select> <button>Save</button></form>
{{#S.Device}}
{{#S.Channels}}
<p class="muted">{{S.Channels}} channels. Route the mics and mixes you want into them in Dante Controller.</p>
{{/S.Channels}}
{{^S.Channels}}
<p class="bad">{{S.DeviceError}}</p>
{{/S.Channels}}
{{/S.Device}}
{{#DeviceListError}}
<p class="bad">{{DeviceListError}}</p>
{{/DeviceListError}}
</section>
<section aria-label="Audio server">
<h2>Audio server</h2>
{{#S.ServerRunning}}
<p class="good">Running. Phones connect to {{S.ServerURL}}.</p>
<p class="muted">Give this computer a fixed (reserved) address on the church router, and allow incoming connections if the computer asks.</p>
{{/S.ServerRunning}}
{{^S.ServerRunning}}
<p class="bad">{{#S.ServerError}}{{S.ServerError}}{{/S.ServerError}}{{^S.ServerError}}Starting…{{/S.ServerError}}</p>
{{/S.ServerRunning}}
{{#HaveFeeds}}
<p>Feeds now:</p>
<ul>
{{#S.Feeds}}
<li>{{Label}}: {{#Live}}<span class="good">live</span>{{#Listening}}, <span class="muted">{{Listening}}</span>{{/Listening}}{{/Live}}{{^Live}}<span class="bad">{{#Error}}{{Error}}{{/Error}}{{^Error}}connecting{{/Error}}</span>{{/Live}}</li>
{{/S.Feeds}}
</ul>
{{/HaveFeeds}}
{{^HaveFeeds}}
<p class="muted">No feeds right now. They start when an event's comms open.</p>
{{/HaveFeeds}}
</section>
<details>
<summary class="muted">Advanced</summary>
<section aria-label="Advanced">
<form method="post" action="/quoril"><label>Quoril address <input name="quoril" size="32" value="{{S.Quoril}}"></label> <button>Save</button></form>
<p class="muted">Version {{S.Version}}</p>
</section>
</details>
</main>
</body>
</html>
)";

// A text that is absent from the page's point of view is `false`, so that sections test presence.
mustache::data text(const std::string& s) {
  // The engine opens a section for a string even when it is empty, so "" has to become `false`:
  // otherwise an empty LastError would show an empty red paragraph and hide the last-heartbeat
  // line. As a plain variable, `false` prints nothing.
  return s.empty() ? mustache::data(false) : mustache::data(s);
}

// Numbers go in as text, and the text "0" would open a section. With zero turned into `false`, 64
// channels print "64 channels", while 0 channels on a chosen device show DeviceError instead.
mustache::data number(std::int64_t n) {
  return n == 0 ? mustache::data(false) : mustache::data(std::to_string(n));
}

mustache::data flag(bool b) { return mustache::data(b); }

// Beside a live feed: how many hear it, when the media server said.
mustache::data listening(const std::map<std::string, std::int64_t>& counts,
                         const std::string& room) {
  auto it = counts.find(room);
  // A room without an entry has no known count, so the row says nothing about listeners.
  if (it == counts.end()) return mustache::data(false);
  // A count of zero is something known and gets words of its own; number() would have dropped it.
  // A count of 3 gives "3 listening".
  if (it->second == 0) return mustache::data(std::string("nobody listening"));
  return mustache::data(std::to_string(it->second) + " listening");
}

// The keys set here are matched by text with the names in kPageTemplate, which the C++ compiler
// cannot check: renaming one means changing both. `set` and `push_back` store copies, so each
// object is filled in before it is added to its parent.
mustache::data pageData(const PageData& d) {
  const Status& s = d.S;
  mustache::data st{mustache::data::type::object};
  st.set("Version", text(s.Version));
  st.set("Quoril", text(s.Quoril));
  st.set("Paired", flag(s.Paired));
  st.set("Church", text(s.Church));
  st.set("Device", text(s.Device));
  st.set("Channels", number(s.Channels));
  st.set("DeviceError", text(s.DeviceError));
  st.set("ServerRunning", flag(s.ServerRunning));
  st.set("ServerURL", text(s.ServerURL));
  st.set("ServerError", text(s.ServerError));
  st.set("LastHeartbeat", text(s.LastHeartbeat));
  st.set("LastError", text(s.LastError));
  mustache::data feeds{mustache::data::type::list};
  for (const auto& f : s.Feeds) {
    // Every key is set in each row, so that none falls through to an outer value.
    mustache::data row{mustache::data::type::object};
    row.set("Label", text(f.Label));
    row.set("Room", text(f.Room));
    row.set("Live", flag(f.Live));
    row.set("Error", text(f.Error));
    // Counts are looked up by the feed's room, not its label. The template prints the result only
    // for a row whose Live is true.
    row.set("Listening", listening(s.Listening, f.Room));
    feeds.push_back(row);
  }
  st.set("Feeds", feeds.is_empty_list() ? mustache::data(false) : feeds);

  // With no devices the drop-down keeps just its fixed "Choose…" option, and DeviceListError, if
  // there is one, appears below the form.
  mustache::data devices{mustache::data::type::list};
  for (const auto& name : d.Devices) {
    mustache::data option{mustache::data::type::object};
    auto label = d.DeviceLabels.find(name);
    // A label equal to the name counts as none. For a name "in1" labelled "Desk", the option shows
    // "Desk" and carries value="in1"; without a label it shows "in1" and has no value attribute,
    // and the browser then submits the option's text.
    const bool labelled = label != d.DeviceLabels.end() && label->second != name;
    option.set("Label", mustache::data(labelled ? label->second : name));
    option.set("Value", labelled ? mustache::data(name) : mustache::data(false));
    // Compares the name, not the label, since the name is what the form submits. If the saved
    // device is not in the list, no option is marked and the browser falls back to "Choose…".
    option.set("Selected", flag(name == s.Device));
    devices.push_back(option);
  }

  mustache::data root{mustache::data::type::object};
  // The template reaches these values by dotted names such as S.Church; inside a Feeds or Devices
  // row, bare names such as Label come from the row.
  root.set("S", st);
  // A list section repeats per row, so "Feeds now:" needs a flag of its own.
  root.set("HaveFeeds", flag(!s.Feeds.empty()));
  root.set("Devices", devices.is_empty_list() ? mustache::data(false) : devices);
  root.set("DeviceListError", text(d.DeviceListError));
  root.set("Msg", text(d.Msg));
  return root;
}

// Compiled on first use, inside main: the template engine's own statics are not ready earlier.
const mustache::mustache& pageTemplate() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // others wait for it. It stays const because connection threads share it.
  static const mustache::mustache page{std::string(kPageTemplate)};
  return page;
}

}  // namespace

Result<void> compileTemplate(std::string_view source) {
  // A syntax error does not throw here: the engine records it in the object, so is_valid() has to
  // be asked.
  mustache::mustache t{std::string(source)};
  if (!t.is_valid()) return Error(t.error_message());
  return {};
}

// The first call does the compiling, and later calls check the same object. The error gets a
// "template: page: " prefix, which compileTemplate leaves out.
Result<void> PreparePage() {
  const auto& page = pageTemplate();
  if (!page.is_valid()) return Error("template: page: " + page.error_message());
  return {};
}

std::string renderPage(const PageData& data) {
  // Rendering keeps state in the template object, so each request works on its own copy.
  mustache::mustache page = pageTemplate();
  // The value tree is built anew for each call and dropped afterwards, so nothing from one
  // request's data carries over into the next page.
  return page.render(pageData(data));
}

}  // namespace belvane
