/*
 * Parses a picture's text with libxml2 and turns the first thing found wrong into a gtest failure
 * message, looking at well-formedness, then the root's name, then its namespace.
 */
#include "support/SvgCheck.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>

namespace kepmrl::test {

::testing::AssertionResult ValidSvg(const std::string& text) {
  // No network, no entities expanded from outside: the picture alone.
  const int flags = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // libxml2 remembers its last error between calls, so without this an earlier parse's message
  // could be reported for this text.
  xmlResetLastError();
  const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "picture.svg", nullptr, flags),
      xmlFreeDoc);
  if (!document) {
    const xmlError* error = xmlGetLastError();
    return ::testing::AssertionFailure()
           << "not well-formed XML: "
           << (error && error->message ? error->message : "unknown error") << " at line "
           << (error ? error->line : 0);
  }
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (!root || std::string(reinterpret_cast<const char*>(root->name)) != "svg")
    return ::testing::AssertionFailure() << "the root element is not <svg>";
  // The parser leaves ns null when no namespace applies to the element, so it is tested before
  // href is read.
  if (!root->ns ||
      std::string(reinterpret_cast<const char*>(root->ns->href)) != "http://www.w3.org/2000/svg")
    return ::testing::AssertionFailure() << "<svg> is not in the SVG namespace";
  return ::testing::AssertionSuccess();
}

}  // namespace kepmrl::test
