// Small text helpers. Two white-space rules, each for its kind of text: trimSpace for what people
// type (Unicode's white space), trimAsciiSpace for what programs print and files hold.
#pragma once

#include <string>
#include <string_view>

namespace belvane {

// Unicode's white space (blank, \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000, as UTF-8) removed from both ends.
std::string_view trimSpace(std::string_view text);

// ASCII white space (blank, \t \n \v \f \r) removed from both ends; other bytes stay.
std::string_view trimAsciiSpace(std::string_view text);

// The bytes listed in `chars` removed from the start, or from the end, of `text`.
std::string_view trimLeft(std::string_view text, std::string_view chars);
std::string_view trimRight(std::string_view text, std::string_view chars);

// ASCII letters in lower case; every other byte as it is.
std::string lowerAscii(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace belvane
