#pragma once
// A JSON Schema validator for the part of the 2020-12 vocabulary that the
// schemas in docs/ use: type, const, enum, minimum, maximum, pattern,
// properties, required, additionalProperties, items, anyOf and $ref into
// $defs. A keyword outside that part is an error rather than ignored, so a
// schema never says more than is checked.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kepmrl::test {

// Every place where `document` breaks `schema`, as "/json/pointer: what"; empty
// when it conforms.
std::vector<std::string> SchemaViolations(const nlohmann::json& schema,
                                          const nlohmann::json& document);

}  // namespace kepmrl::test
