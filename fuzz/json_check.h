// The lenient JSON reader and the writer.
//
// Input: a first line used as a member name (and as a raw text to write), then the text read.
// Properties: what nlohmann's strict parser accepts reads as the same value; whatever reads back
// after writing (both layouts) equals what was written; the written text keeps the writing rules;
// member look-ups and typed reads follow their documented rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common.h"
#include "core/json.h"

namespace belvane::fuzz {

namespace json_detail {

// Infinities cannot be written: they come back as null.
inline Json finite(const Json& v) {
  // NaN is not finite either, so it becomes null along with the infinities. Integers fail the
  // first test and pass through unchanged.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(finite(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = finite(e);
    return out;
  }
  return v;
}

// Returns an empty text when the rules hold, otherwise a description of the first one broken; the
// checks below share this convention.
inline std::string writingRules(const std::string& w, JsonLayout layout) {
  if (!validUtf8(w)) return "written text is not UTF-8: " + show(w);
  for (char c : w) {
    if (c == '<' || c == '>' || c == '&') return "written text holds a raw " + std::string(1, c);
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // count as control bytes. A line feed passes in the indented layout only, a tab in neither.
    if (static_cast<unsigned char>(c) < 0x20 && !(layout == JsonLayout::Indented && c == '\n')) {
      return "written text holds a control byte: " + show(w);
    }
  }
  // These are U+2028 and U+2029 in UTF-8. The text is known to be valid UTF-8 by now, so a match
  // is a whole character and not parts of two.
  if (w.find("\xE2\x80\xA8") != std::string::npos || w.find("\xE2\x80\xA9") != std::string::npos) {
    return "written text holds a raw line or paragraph separator";
  }
  if (!w.empty() && w.back() == '\n') return "written text ends with a line feed";
  return "";
}

// Compares against finite(value) rather than value, because writing loses non-finite numbers: a
// list of 1 and infinity must read back as [1,null].
inline std::string roundTrip(const Json& value) {
  const Json want = finite(value);
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    const char* name = layout == JsonLayout::Compact ? "compact" : "indented";
    const std::string w = writeJson(value, layout);
    if (auto f = writingRules(w, layout); !f.empty()) return std::string(name) + ": " + f;
    auto back = readFirstJson(w);
    if (!back) return std::string(name) + " text does not read back: " + back.error().message();
    if (*back != want) return std::string(name) + " text reads back different: " + show(w);
    // A second round changes nothing more.
    const std::string w2 = writeJson(*back, layout);
    // This round compares texts, not values: Json equality holds between 1 and 1.0, so the test
    // above can miss a number that changed its kind.
    auto back2 = readFirstJson(w2);
    if (!back2 || writeJson(*back2, layout) != w2) {
      return std::string(name) + " text not stable: " + show(w2);
    }
  }
  return "";
}

// typeError puts these words into a message that must equal the reader's own exactly, so they have
// to change together with the reader's wording.
inline std::string kindOf(const Json& v) {
  if (v.is_string()) return "text";
  if (v.is_number()) return "a number";
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  if (v.is_boolean()) return "true or false";
  return "null";
}

inline bool asciiOnly(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Shifts only A to Z, by 32 ('A' 65 becomes 'a' 97), whatever the locale. Bytes from 0x80 up stay
// as they are, so UTF-8 sequences survive.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

inline std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The member findMember must give for `key`, when every name involved is ASCII; `known` false
// when names outside ASCII leave only weaker checks.
inline const Json* expectedMember(const Json& obj, const std::string& key, bool& known) {
  known = true;
  if (!obj.is_object()) return nullptr;
  // An exact name wins over any other spelling and leaves `known` true, even when the key is not
  // ASCII.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  if (!asciiOnly(key)) known = false;
  const Json* folded = nullptr;
  for (const auto& [name, value] : obj.items()) {
    if (!asciiOnly(name)) known = false;
    // There is no break, so the last match in iteration order wins: with "ID" followed by "Id",
    // the key "id" gives the value of "Id".
    if (asciiLower(name) == asciiLower(key)) folded = &value;
  }
  return folded;
}

inline std::string typedReads(const Json& obj, const std::string& key) {
  bool known = false;
  const Json* want = expectedMember(obj, key, known);
  const Json* m = findMember(obj, key);
  if (known && m != want) return "findMember(" + show(key) + ") picked the wrong member";
  if (m != nullptr) {
    bool inside = false;
    // Compares addresses, not values, so a pointer to an equal copy fails. When `known` is false,
    // this is the only check on which member was picked.
    for (const auto& [name, value] : obj.items()) inside = inside || &value == m;
    if (!inside) return "findMember(" + show(key) + ") points outside the object";
  }
  // A null member counts as missing: the reads must succeed and leave their target alone. Testing
  // `absent` first also keeps the code below from dereferencing a null `m`.
  const bool absent = m == nullptr || m->is_null();
  auto typeError = [&](const char* wanted) {
    return "\"" + key + "\" holds " + kindOf(*m) + " where " + wanted + " belongs.";
  };

  const std::string sentinel = "\x01untouched";
  std::string s = sentinel;
  auto rs = readString(obj, key, s);
  if (absent || m->is_string()) {
    if (!rs) return "readString(" + show(key) + ") failed: " + rs.error().message();
    if (s != (absent ? sentinel : m->get<std::string>())) return "readString gave " + show(s);
  } else if (rs || s != sentinel || rs.error().message() != typeError("text")) {
    return "readString(" + show(key) + ") on a " + kindOf(*m) + " did not refuse as documented";
  }

  constexpr std::int64_t kSentinel = 0x5a5a5a5a;
  std::int64_t n = kSentinel;
  auto ri = readInt64(obj, key, n);
  bool fits = false;
  std::int64_t value = kSentinel;
  // Unsigned has to be tested first, since is_number_integer is true for unsigned values too.
  // 9223372036854775807 fits, while 9223372036854775808 is one past the int64 maximum and must be
  // refused, not wrapped to a negative number. A float such as 1.0 matches neither branch, so it
  // must be refused as well.
  if (!absent && m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    fits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    value = static_cast<std::int64_t>(u);
  } else if (!absent && m->is_number_integer()) {
    fits = true;
    value = m->get<std::int64_t>();
  }
  if (absent || fits) {
    if (!ri) return "readInt64(" + show(key) + ") failed: " + ri.error().message();
    // For an absent member `value` is still kSentinel, so this one comparison also proves that `n`
    // was not touched.
    if (n != value) return "readInt64 gave " + std::to_string(n);
  } else if (ri || n != kSentinel || ri.error().message() != typeError("a whole number")) {
    return "readInt64(" + show(key) + ") on " + writeJson(*m) + " did not refuse as documented";
  }

  // Starts as true so that a read which clears it on an absent or refused member shows up.
  bool b = true;
  auto rb = readBool(obj, key, b);
  if (absent || m->is_boolean()) {
    if (!rb) return "readBool(" + show(key) + ") failed: " + rb.error().message();
    if (b != (absent ? true : m->get<bool>())) return "readBool gave the wrong value";
  } else if (rb || !b || rb.error().message() != typeError("true or false")) {
    return "readBool(" + show(key) + ") on a " + kindOf(*m) + " did not refuse as documented";
  }
  return "";
}

}  // namespace json_detail

inline std::string checkJson(Input in) {
  using namespace json_detail;
  Bytes bytes(in);
  const std::string key = bytes.until('\n');
  const std::string text = bytes.rest();

  auto read = readFirstJson(text);

  // nlohmann skips a byte order mark that JSON does not allow; ours refuses it. Nesting beyond our
  // limit is refused on purpose.
  const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
  // The depth refusal is recognised by its wording; if the reader's message changes, deeply nested
  // texts will be reported below as wrongly refused.
  const bool tooDeep = !read && read.error().message().find("nests more than") != std::string::npos;
  if (!bom && !tooDeep) {
    Json strict;
    bool accepted = true;
    try {
      strict = Json::parse(text);
    } catch (const Json::exception&) {
      // Json::exception also covers numbers out of range, so a text such as 1e999 counts as not
      // accepted instead of ending the run.
      accepted = false;
    }
    // The comparison goes one way only: the lenient reader may accept what the strict parser
    // refuses, and such a text still goes through the checks below.
    if (accepted) {
      if (!read) return "nlohmann accepts what readFirstJson refuses: " + read.error().message();
      if (*read != strict) return "readFirstJson and nlohmann read different values";
    }
  }

  if (read) {
    if (auto f = roundTrip(*read); !f.empty()) return f;
    if (auto f = typedReads(*read, key); !f.empty()) return f;
    if (read->is_object()) {
      std::size_t n = 0;
      for (const auto& [name, value] : read->items()) {
        // Each typedReads call walks the whole object, so only the first 16 members are tried,
        // which bounds the work on large objects.
        if (++n > 16) break;
        // "Id" is looked up as "Id", "ID" and "id", which exercises both the exact match and the
        // match that ignores case.
        for (const std::string& k : {name, asciiUpper(name), asciiLower(name)}) {
          if (auto f = typedReads(*read, k); !f.empty()) return f;
        }
      }
    }
  } else if (read.error().message().empty()) {
    return "an error without a text";
  }

  // Any bytes, as a string and as a member name, come back with bad UTF-8 replaced.
  const std::string clean = replaceInvalidUtf8(key);
  Json holder = Json::object();
  // The raw key serves as name and value at once. With a single member, no two names can become
  // equal once bad bytes are replaced.
  holder[key] = key;
  for (const Json& v : {Json(key), holder}) {
    const std::string w = writeJson(v);
    if (auto f = writingRules(w, JsonLayout::Compact); !f.empty()) return f;
    auto back = readFirstJson(w);
    if (!back) return "written text does not read back: " + back.error().message();
    const Json want = v.is_string() ? Json(clean) : Json::object({{clean, clean}});
    if (*back != want) return "raw text written as " + show(w);
  }
  return "";
}

}  // namespace belvane::fuzz
