// JSON both ways, with the program's rules. Writing: members in insertion order (ordered_json),
// "<" ">" "&" U+2028 U+2029 as \u escapes with lower-case hex, invalid UTF-8 as U+FFFD, compact
// bodies or two-space files without a final newline. Reading is lenient: only the first value is
// read, keys match fields without letter case, unknown keys are ignored, null leaves a field empty.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace belvane {

using Json = nlohmann::ordered_json;

enum class JsonLayout { Compact, Indented };

std::string writeJson(const Json& value, JsonLayout layout = JsonLayout::Compact);

// The first JSON value of `text`; anything after it is ignored. Empty input gives "EOF"; input that
// ends inside the value, or is not JSON, gives a sentence saying so. Invalid UTF-8 inside strings,
// and an escaped half of a surrogate pair without its other half, are read as U+FFFD.
Result<Json> readFirstJson(std::string_view text);

// The member of `obj` matching `key`: an exact match wins, else one equal without letter case
// (the last such member). nullptr when `obj` is not an object or nothing matches.
const Json* findMember(const Json& obj, std::string_view key);

// Typed reads of one member. Absent or null: `out` untouched and no error. Wrong type: an error
// such as `"n" holds text where a whole number belongs.` and `out` untouched; callers whose rule
// is "wrong type leaves the field empty" ignore it.
Result<void> readString(const Json& obj, std::string_view key, std::string& out);
Result<void> readInt64(const Json& obj, std::string_view key, std::int64_t& out);
Result<void> readBool(const Json& obj, std::string_view key, bool& out);

// The JSON kind as such errors name it: "text", "a number", "an object", "a list", "true or
// false", "null".
std::string jsonKind(const Json& v);

}  // namespace belvane
