#pragma once
// Text basics shared by every part of the tree: UTF-8 checks, lossy decoding, trimming and
// simple globs.

#include <string>
#include <string_view>

namespace platform::text {

// White space sets for trim(). HTML's ASCII white space has no vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
inline constexpr std::string_view kHtmlSpace = " \t\n\r\f";

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD, as decoders on the web do.
std::string utf8_lossy(std::string_view bytes);

std::string_view trim(std::string_view text, std::string_view space = kAsciiSpace);

// Trims every Unicode white space character (White_Space property) from both ends; the input
// is expected to be valid UTF-8, anything else stops the trimming where it stands.
std::string_view trim_unicode(std::string_view text);

// `*` stands for any run of bytes, everything else for itself; the whole text must match.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace platform::text
