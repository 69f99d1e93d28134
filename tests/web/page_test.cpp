// The settings page as rendered for each state of the bridge.
#include "web/page.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "web/web.h"

namespace belvane {
namespace {

// A plain, case-sensitive substring search. A part that spans lines matches only if the page's
// empty lines are gone, so the tests search the output of renderPageLines.
bool has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t count(const std::string& page, const std::string& part) {
  std::size_t n = 0;
  for (auto at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) ++n;
  return n;
}

// The page without its empty lines (the template engine leaves some where sections stood).
std::string renderPageLines(const PageData& d) {
  std::string page = renderPage(d);
  // Each pass drops one newline and searches again from the start, so a run of three takes two
  // passes to become one. Lines that hold spaces are left alone.
  for (auto at = page.find("\n\n"); at != std::string::npos; at = page.find("\n\n")) {
    page.erase(at, 1);
  }
  return page;
}

// The barest state: not paired, no input chosen, no feeds, audio server not running. Tests set
// only the fields they are about and rely on the defaults for the rest, so a changed default shows
// up in many of them.
PageData base() {
  PageData d;
  d.S.Version = "1.0.1";
  d.S.Quoril = "https://quoril.example";
  return d;
}

// LastHeartbeat and LastError stay empty, which is the state between pairing and the first
// heartbeat.
PageData paired() {
  PageData d = base();
  d.S.Paired = true;
  d.S.Church = "Grace Chapel";
  return d;
}

// A section left open and a section closed under another name both come back as a failed result
// that the caller can test with ok().
TEST(PageTest, TemplateCompilesAndBrokenTemplatesDoNot) {
  EXPECT_TRUE(PreparePage().ok());
  EXPECT_TRUE(compileTemplate("{{#a}}x{{/a}}").ok());
  EXPECT_FALSE(compileTemplate("{{#a}}x").ok());
  EXPECT_FALSE(compileTemplate("{{#a}}x{{/b}}").ok());
}

TEST(PageTest, DocumentFrame) {
  const std::string page = renderPageLines(base());
  // Searching backwards from position 0 can match only at position 0, so this checks that the page
  // begins with the doctype.
  EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_TRUE(has(page, "<meta charset=\"utf-8\">"));
  EXPECT_TRUE(
      has(page, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  EXPECT_TRUE(has(page, "<title>Belvane</title>"));
  EXPECT_TRUE(has(page,
                  "<h1>Belvane</h1>\n<p class=\"muted\">This computer brings your Dante feeds "
                  "and push-to-talk to the church's app, for phones on the church Wi-Fi.</p>"));
  EXPECT_TRUE(has(page, "color-scheme:light dark"));
  EXPECT_TRUE(has(page, "@media (prefers-color-scheme:dark)"));
  // Nothing the policy would block: no scripts, no outside resources, no links out.
  for (const char* banned : {"<script", "src=", "href=", "<link", "url(", "@import", "<img"}) {
    // The match is on raw text, so an inline data image in the styles would fail as well, through
    // "url(".
    EXPECT_FALSE(has(page, banned)) << banned;
  }
  // The count and the loop work together: four sections in all and four labels found means no
  // section goes unnamed. Closing tags aren't counted, as they start with "</".
  EXPECT_EQ(count(page, "<section"), 4u);
  for (const char* label : {"Quoril", "Dante", "Audio server", "Advanced"}) {
    EXPECT_TRUE(has(page, std::string("<section aria-label=\"") + label + "\">")) << label;
  }
}

TEST(PageTest, MessageBoxOnlyWithAMessage) {
  PageData d = base();
  EXPECT_FALSE(has(renderPageLines(d), "role=\"status\""));
  d.Msg = "Saved.";
  EXPECT_TRUE(has(renderPageLines(d), "<div class=\"msg\" role=\"status\">Saved.</div>"));
}

TEST(PageTest, NotPairedShowsTheInstructionsAndThePairingForm) {
  const std::string page = renderPageLines(base());
  EXPECT_TRUE(has(page,
                  "<h2>Church</h2>\n<p>In Quoril, open <b>Varer › Setup</b>, choose <b>Get a "
                  "pairing code</b>, and type it here.</p>"));
  EXPECT_TRUE(has(page,
                  "<form method=\"post\" action=\"/pair\"><input name=\"code\" "
                  "placeholder=\"ABCD-EFGH\" maxlength=\"12\" required autocomplete=\"off\" "
                  "aria-label=\"Pairing code\"> <button>Pair</button></form>"));
  EXPECT_FALSE(has(page, "/unpair"));
  EXPECT_FALSE(has(page, "Paired with"));
}

TEST(PageTest, PairedShowsTheChurchAndTheHeartbeatOrItsError) {
  PageData d = paired();
  std::string page = renderPageLines(d);
  EXPECT_TRUE(has(page, "<p class=\"good\">Paired with <b>Grace Chapel</b>.</p>"));
  EXPECT_TRUE(has(page,
                  "<form method=\"post\" action=\"/unpair\"><button "
                  "class=\"plain\">Unpair</button></form>"));
  EXPECT_FALSE(has(page, "action=\"/pair\""));
  // Before the first heartbeat: neither line.
  EXPECT_FALSE(has(page, "Last in touch"));
  // A heartbeat error would add a second red line, so a count of one also shows that an empty
  // LastError renders nothing.
  EXPECT_EQ(count(page, "class=\"bad\""), 1u) << "only the audio server's Starting… line";

  d.S.LastHeartbeat = "4:15:09 PM";
  EXPECT_TRUE(
      has(renderPageLines(d), "<p class=\"muted\">Last in touch with Quoril at 4:15:09 PM.</p>"));

  // LastHeartbeat is still set from the step above, so this shows that an error replaces the time
  // and isn't added to it.
  d.S.LastError = "Can't reach Quoril: EOF";
  page = renderPageLines(d);
  EXPECT_TRUE(has(page, "<p class=\"bad\">Can&apos;t reach Quoril: EOF</p>"));
  EXPECT_FALSE(has(page, "Last in touch"));
}

TEST(PageTest, InputFormListsTheInputsAndSelectsTheChosenOne) {
  PageData d = base();
  // "Dante" is also the beginning of "Dante Virtual Soundcard". Only the option equal to the whole
  // stored name may be selected, so a prefix match would fail here.
  d.Devices = {"MacBook Pro Microphone", "Dante Virtual Soundcard", "Dante"};
  d.S.Device = "Dante";
  EXPECT_TRUE(has(renderPageLines(d),
                  "<form method=\"post\" action=\"/device\"><select name=\"device\" "
                  "aria-label=\"Audio input\"><option value=\"\">Choose…</option>"
                  "<option>MacBook Pro Microphone</option><option>Dante Virtual Soundcard</option>"
                  "<option selected>Dante</option></select> <button>Save</button></form>"));

  // A stored input that is no longer listed selects nothing and isn't added to the list. With no
  // option selected, a browser shows the first one, "Choose…", whose value is empty.
  d.S.Device = "Gone Away";
  const std::string page = renderPageLines(d);
  EXPECT_FALSE(has(page, "selected"));
  EXPECT_TRUE(has(page, "<option value=\"\">Choose…</option><option>MacBook"));
}

// A sound-server input shows its description and submits the name the settings keep.
TEST(PageTest, LabelledInputsSubmitTheirNameAndShowTheirLabel) {
  PageData d = base();
  // An option without a value attribute submits its own text. The attribute is therefore written
  // only where label and name differ: "pulse:stagebox" needs it, while "Dante Virtual Soundcard",
  // whose label is the same, does not.
  d.Devices = {"pulse:stagebox", "Dante Virtual Soundcard", "pulse:odd"};
  d.DeviceLabels = {{"pulse:stagebox", "Stage Box 32"},
                    {"pulse:odd", "Chor \"Süd\" <A> & B"},
                    {"Dante Virtual Soundcard", "Dante Virtual Soundcard"}};
  d.S.Device = "pulse:stagebox";
  EXPECT_TRUE(has(renderPageLines(d),
                  "<option value=\"\">Choose…</option>"
                  "<option value=\"pulse:stagebox\" selected>Stage Box 32</option>"
                  "<option>Dante Virtual Soundcard</option>"
                  "<option value=\"pulse:odd\">Chor &quot;Süd&quot; &lt;A&gt; &amp; B</option>"
                  "</select>"));

  // Selection goes by the stored name, never by the label.
  d.S.Device = "Stage Box 32";
  EXPECT_FALSE(has(renderPageLines(d), "selected"));
  // Here the label holds the quotes. The next case puts them in the name, which lands inside the
  // value attribute, where a raw quote would end the attribute and let a tag follow.
  d.DeviceLabels["pulse:odd"] = "x\" onclick=\"y";
  d.S.Device = "pulse:odd";
  EXPECT_TRUE(has(renderPageLines(d),
                  "<option value=\"pulse:odd\" selected>x&quot; onclick=&quot;y</option>"));
  d.Devices = {"pulse:a\"><script>"};
  d.DeviceLabels = {{"pulse:a\"><script>", "A"}};
  const std::string page = renderPageLines(d);
  EXPECT_TRUE(has(page, "<option value=\"pulse:a&quot;&gt;&lt;script&gt;\">A</option>"));
  EXPECT_FALSE(has(page, "<script"));
}

TEST(PageTest, ChannelLineFollowsTheChosenInput) {
  PageData d = base();
  EXPECT_FALSE(has(renderPageLines(d), "channels."));
  // The one red line is the audio server's "Starting…".
  EXPECT_EQ(count(renderPageLines(d), "class=\"bad\""), 1u) << "no channel line without an input";

  d.S.Device = "Dante Virtual Soundcard";
  d.S.Channels = 64;
  EXPECT_TRUE(has(renderPageLines(d),
                  "<p class=\"muted\">64 channels. Route the mics and mixes you "
                  "want into them in Dante Controller.</p>"));

  // The needle starts at the form's end, which ties the red line to the input form and keeps the
  // audio server's red line from matching.
  d.S.Channels = 0;
  d.S.DeviceError = "Can't open the input";
  EXPECT_TRUE(has(renderPageLines(d), "</form>\n<p class=\"bad\">Can&apos;t open the input</p>"));

  // With an input chosen and 0 channels the paragraph is there even when the error text is empty,
  // so the text doesn't decide whether it is rendered.
  d.S.DeviceError.clear();
  EXPECT_TRUE(has(renderPageLines(d), "</form>\n<p class=\"bad\"></p>"));
}

TEST(PageTest, ListingErrorIsShownInRed) {
  PageData d = base();
  d.DeviceListError = "ffmpeg is missing: reinstall the app";
  const std::string page = renderPageLines(d);
  EXPECT_TRUE(has(page, "<p class=\"bad\">ffmpeg is missing: reinstall the app</p>"));
  // The closing select tag right after "Choose…" shows that a failed listing still leaves the form
  // in place, with no inputs to pick.
  EXPECT_TRUE(has(page, "<option value=\"\">Choose…</option></select>"));
}

TEST(PageTest, AudioServerLine) {
  PageData d = base();
  EXPECT_TRUE(has(renderPageLines(d), "<h2>Audio server</h2>\n<p class=\"bad\">Starting…</p>"));

  d.S.ServerError = "livekit-server is missing: reinstall the app";
  EXPECT_TRUE(
      has(renderPageLines(d), "<p class=\"bad\">livekit-server is missing: reinstall the app</p>"));
  EXPECT_FALSE(has(renderPageLines(d), "Starting…"));

  // ServerError is left set on purpose for the check below: running wins over an error, and an
  // error wins over "Starting…".
  d.S.ServerRunning = true;
  d.S.ServerURL = "ws://192.168.1.5:7880";
  const std::string page = renderPageLines(d);
  EXPECT_TRUE(has(page,
                  "<p class=\"good\">Running. Phones connect to ws://192.168.1.5:7880.</p>\n"
                  "<p class=\"muted\">Give this computer a fixed (reserved) address on the "
                  "church router, and allow incoming connections if the computer asks.</p>"));
  EXPECT_FALSE(has(page, "livekit-server is missing"));
}

TEST(PageTest, FeedsInTheirOrderWithTheirState) {
  PageData d = base();
  EXPECT_TRUE(has(renderPageLines(d),
                  "<p class=\"muted\">No feeds right now. They start when an "
                  "event's comms open.</p>"));
  // Each entry gives label, room, live and error. The labels are not in alphabetical order, so a
  // page that sorted them would fail. Choir, neither live nor with an error, reads "connecting".
  d.S.Feeds = {{"Pulpit", "room-a", true, ""},
               {"Band", "room-b", false, "ffmpeg ended: exit status 1"},
               {"Choir", "room-c", false, ""}};
  const std::string page = renderPageLines(d);
  EXPECT_TRUE(has(page,
                  "<p>Feeds now:</p>\n<ul>\n"
                  "<li>Pulpit: <span class=\"good\">live</span></li>\n"
                  "<li>Band: <span class=\"bad\">ffmpeg ended: exit status 1</span></li>\n"
                  "<li>Choir: <span class=\"bad\">connecting</span></li>\n</ul>"));
  EXPECT_FALSE(has(page, "No feeds right now"));
  // The heading stands outside the repeated part: three feeds, one heading.
  EXPECT_EQ(count(page, "Feeds now:"), 1u);
}

TEST(PageTest, LiveFeedsShowHowManyListenWhenTheServerSaid) {
  PageData d = base();
  // Counts are found by room, not by label. A count of 0 and no count at all differ: Choir has 0
  // and reads "nobody listening", Kids has no entry and reads just "live". Foyer's 2 is dropped
  // because the feed isn't live.
  d.S.Feeds = {{"Pulpit", "room-a", true, ""},       {"Band", "room-b", true, ""},
               {"Choir", "room-c", true, ""},        {"Kids", "room-d", true, ""},
               {"Foyer", "room-e", false, "broken"}, {"Spare", "room-f", false, ""}};
  // room-d: the media server didn't answer; room-e and room-f: counted before they went down.
  d.S.Listening = {{"room-a", 3}, {"room-b", 1}, {"room-c", 0}, {"room-e", 2}, {"room-f", 0}};
  const std::string page = renderPageLines(d);
  EXPECT_TRUE(has(page,
                  "<li>Pulpit: <span class=\"good\">live</span>, "
                  "<span class=\"muted\">3 listening</span></li>\n"
                  "<li>Band: <span class=\"good\">live</span>, "
                  "<span class=\"muted\">1 listening</span></li>\n"
                  "<li>Choir: <span class=\"good\">live</span>, "
                  "<span class=\"muted\">nobody listening</span></li>\n"
                  "<li>Kids: <span class=\"good\">live</span></li>\n"
                  "<li>Foyer: <span class=\"bad\">broken</span></li>\n"
                  "<li>Spare: <span class=\"bad\">connecting</span></li>\n</ul>"))
      << page;
}

TEST(PageTest, AdvancedHoldsTheServiceAddressAndTheVersion) {
  const std::string page = renderPageLines(base());
  EXPECT_TRUE(has(page,
                  "<details>\n<summary class=\"muted\">Advanced</summary>\n"
                  "<section aria-label=\"Advanced\">\n"
                  "<form method=\"post\" action=\"/quoril\"><label>Quoril address <input "
                  "name=\"quoril\" size=\"32\" value=\"https://quoril.example\"></label> "
                  "<button>Save</button></form>\n"
                  "<p class=\"muted\">Version 1.0.1</p>"));
  // The section is collapsed when the page loads.
  EXPECT_FALSE(has(page, "<details open"));
}

TEST(PageTest, InsertedValuesCannotAddMarkup) {
  // The church's name is rendered only when paired, so base() would leave one of the values
  // untested.
  PageData d = paired();
  const std::string evil = "<b onmouseover='x'>A & \"B\"</b>";
  const std::string shown = "&lt;b onmouseover=&apos;x&apos;&gt;A &amp; &quot;B&quot;&lt;/b&gt;";
  d.S.Church = evil;
  d.S.LastError = evil;
  d.S.Device = evil;
  d.Devices = {evil};
  d.DeviceListError = evil;
  d.S.ServerError = evil;
  d.S.Feeds = {{evil, "r", false, evil}};
  // This value sits inside an attribute, so it starts with a quote and a bracket that would close
  // the attribute and the tag if they weren't escaped.
  d.S.Quoril = "\"><script>alert(1)</script>";
  d.S.Version = evil;
  d.Msg = evil;
  const std::string page = renderPageLines(d);
  // The nine are the church, the heartbeat error, the one listed input, the listing error, the
  // server error, the feed's label and its error, the version and the message. S.Device only picks
  // the selected option and adds none. A new place that shows one of these values changes the
  // count.
  EXPECT_EQ(count(page, shown), 9u);
  EXPECT_TRUE(has(page, "<option selected>" + shown + "</option>"));
  EXPECT_TRUE(has(page, "value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
  EXPECT_FALSE(has(page, "<b onmouseover"));
  EXPECT_FALSE(has(page, "<script"));
  // Every tag in the page is one the template wrote.
  std::regex tag("<([a-zA-Z0-9]+)");
  // The pattern wants a letter or digit right after "<", so closing tags and the doctype are
  // skipped, and escaped text has no "<" to match.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    // An element newly used in the template must be added here. "b" is on the list because the
    // template uses it, so this loop can't notice an injected one; the "<b onmouseover" check
    // above does that.
    static const std::set<std::string> known = {
        "html",   "head",   "meta",    "title", "style", "body",    "main",    "h1",
        "p",      "div",    "section", "h2",    "b",     "form",    "input",   "button",
        "select", "option", "ul",      "li",    "span",  "details", "summary", "label"};
    EXPECT_TRUE(known.count((*it)[1].str())) << (*it)[0].str();
  }
}

}  // namespace
}  // namespace belvane
