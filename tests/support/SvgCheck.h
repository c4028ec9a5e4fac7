#pragma once
// Every picture a test makes is read back with a real XML parser (libxml2):
// well formed, valid UTF-8, one <svg> root in the SVG namespace.

#include <gtest/gtest.h>

#include <string>

namespace kepmrl::test {

::testing::AssertionResult ValidSvg(const std::string& text);

}  // namespace kepmrl::test
