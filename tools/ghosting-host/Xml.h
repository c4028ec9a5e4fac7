#pragma once
// The text of an XML element or attribute value, escaped: the pictures'
// titles and labels carry names read from files.

#include <string>
#include <string_view>

namespace ghostinghost {

// '&', '<', '>' and '"' as entities; a control character as the text
// "\x1b" and a byte that is no part of well-formed UTF-8 as U+FFFD, so that
// the document stays well-formed whatever a name holds; everything else as
// it is.
std::string XmlEscaped(std::string_view text);

// A control character as a person reads it, "\x1b": the pictures and the
// text output show one alike.
inline void AppendControlEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

}  // namespace ghostinghost
