/*
 * Walks a schema and a document side by side and gathers one line of text per mismatch instead of
 * stopping at the first. A Check call judges one value against one schema and calls itself for
 * members, elements and references, lengthening the path as it descends, so the findings of a walk
 * share one list in the order they were met. Faults in the document become list entries, whereas a
 * reference or type name that cannot be interpreted throws std::runtime_error.
 */
#include "support/JsonSchema.h"

#include <regex>
#include <set>

namespace kepmrl::test {
namespace {

using nlohmann::json;

class Validator {
 public:
  explicit Validator(const json& root) : _root(root) {}

  // Keywords are judged independently of each other. One that concerns a single kind of value
  // passes over the rest, so "minimum" accepts a string unless "type" forbids it.
  void Check(const json& schema, const json& value, const std::string& at) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) Fail(at, "no value is allowed here");
      return;
    }
    static const std::set<std::string> kAnnotations = {"$schema", "$id", "title", "description",
                                                       "$defs"};
    for (const auto& [keyword, argument] : schema.items()) {
      if (kAnnotations.count(keyword)) continue;
      if (keyword == "$ref") {
        Check(Resolve(argument.get<std::string>()), value, at);
      } else if (keyword == "type") {
        CheckType(argument, value, at);
      } else if (keyword == "const") {
        if (value != argument) Fail(at, "is not " + argument.dump());
      } else if (keyword == "enum") {
        bool found = false;
        for (const json& allowed : argument) found = found || value == allowed;
        if (!found) Fail(at, value.dump() + " is none of " + argument.dump());
      } else if (keyword == "minimum") {
        // The bound itself is accepted: with a minimum of 0, 0 passes and -1 fails. Both sides are
        // compared as double.
        if (value.is_number() && value.get<double>() < argument.get<double>())
          Fail(at, value.dump() + " is below " + argument.dump());
      } else if (keyword == "maximum") {
        if (value.is_number() && value.get<double>() > argument.get<double>())
          Fail(at, value.dump() + " is above " + argument.dump());
      } else if (keyword == "pattern") {
        // The search accepts a match anywhere in the string, so a pattern has to carry ^ and $
        // itself to cover the whole value.
        if (value.is_string() &&
            !std::regex_search(value.get<std::string>(), std::regex(argument.get<std::string>())))
          Fail(at, value.dump() + " does not match " + argument.get<std::string>());
      } else if (keyword == "required") {
        if (!value.is_object()) continue;
        for (const json& name : argument)
          if (!value.contains(name.get<std::string>()))
            Fail(at, "lacks \"" + name.get<std::string>() + "\"");
      } else if (keyword == "properties") {
        if (!value.is_object()) continue;
        for (const auto& [name, member] : value.items())
          if (argument.contains(name)) Check(argument.at(name), member, at + "/" + name);
      } else if (keyword == "additionalProperties") {
        if (!value.is_object()) continue;
        // Known keys are those of the "properties" beside this keyword, not those reached through
        // $ref or anyOf. Without "properties" every key counts as additional.
        const json properties = schema.value("properties", json::object());
        for (const auto& [name, member] : value.items())
          if (!properties.contains(name)) {
            if (argument.is_boolean() && !argument.get<bool>())
              Fail(at, "has the unknown key \"" + name + "\"");
            else
              Check(argument, member, at + "/" + name);
          }
      } else if (keyword == "items") {
        if (!value.is_array()) continue;
        for (std::size_t i = 0; i < value.size(); ++i)
          Check(argument, value[i], at + "/" + std::to_string(i));
      } else if (keyword == "anyOf") {
        bool matched = false;
        for (const json& choice : argument) {
          // A separate validator per choice keeps the mismatches of rejected choices out of this
          // list. It shares the root, so that $ref still resolves inside a choice.
          Validator trial(_root);
          trial.Check(choice, value, at);
          matched = matched || trial._violations.empty();
        }
        if (!matched) Fail(at, "matches none of the choices of anyOf");
      } else {
        Fail(at, "the schema's keyword \"" + keyword + "\" is not supported by this validator");
      }
    }
  }

  std::vector<std::string> _violations;

 private:
  void Fail(const std::string& at, const std::string& what) {
    _violations.push_back((at.empty() ? "/" : at) + ": " + what);
  }

  // "#/$defs/node" loses its 8-character prefix and looks up "node". A name that is absent makes
  // at() throw.
  const json& Resolve(const std::string& reference) {
    static const std::string kPrefix = "#/$defs/";
    if (reference.rfind(kPrefix, 0) != 0) throw std::runtime_error("unsupported $ref " + reference);
    return _root.at("$defs").at(reference.substr(kPrefix.size()));
  }

  static bool HasType(const std::string& type, const json& value) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    throw std::runtime_error("unknown type " + type);
  }

  // A list of types is met as soon as one of them fits.
  void CheckType(const json& types, const json& value, const std::string& at) {
    if (types.is_string()) {
      if (!HasType(types.get<std::string>(), value)) Fail(at, "is not of type " + types.dump());
      return;
    }
    for (const json& type : types)
      if (HasType(type.get<std::string>(), value)) return;
    Fail(at, "is none of the types " + types.dump());
  }

  // Held by reference, so the root schema must outlive the validator.
  const json& _root;
};

}  // namespace

std::vector<std::string> SchemaViolations(const json& schema, const json& document) {
  Validator validator(schema);
  validator.Check(schema, document, "");
  return validator._violations;
}

}  // namespace kepmrl::test
