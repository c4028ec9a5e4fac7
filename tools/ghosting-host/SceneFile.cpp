#include "SceneFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "InputError.h"
#include "Options.h"
#include "Structure.h"
#include "Text.h"

namespace ghostinghost {
namespace {

// Objects are sorted maps: a member is found and inserted in logarithmic
// time, so that an object of a million keys reads as fast as a list of a
// million values. The order the members were written in is the text's, which
// Positions walks.
using json = nlohmann::json;

// A scene file may nest this deep (objects and lists counted alike): far
// more than a product structure needs, and a bound on the reader's memory.
constexpr std::size_t kMaxNesting = 1'000'000;

// "file:line:column" of a byte offset of the text.
std::string Location(std::string_view text, const std::string& path, std::size_t offset) {
  int line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return path + ":" + std::to_string(line) + ":" + std::to_string(offset - lineStart + 1);
}

std::size_t SkipString(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
      continue;
    }
    if (text[pos] == '"') return pos + 1;
  }
  return pos;
}

// Before the text is parsed: refuses a nesting deeper than kMaxNesting at
// the bracket that goes past it.
void CheckNesting(std::string_view text, const std::string& path) {
  std::size_t depth = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      pos = SkipString(text, pos) - 1;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting)
        throw InputError(Location(text, path, pos) + ": nested deeper than " +
                         std::to_string(kMaxNesting) + " levels");
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

// The parser refuses a number a double cannot hold without saying where it
// is: the first such number of the (otherwise valid) text.
std::string OverflowAt(std::string_view text, const std::string& path) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      pos = SkipString(text, pos) - 1;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = pos;
    while (end < text.size() && std::strchr("+-.eE0123456789", text[end]) != nullptr) ++end;
    const std::string number(text.substr(pos, end - pos));
    if (!std::isfinite(std::strtod(number.c_str(), nullptr)))
      return Location(text, path, pos) + ": the number " + number.substr(0, 40) +
             " is out of range";
    pos = end - 1;
  }
  return path + ": a number is out of range";
}

// Where each value and each object key of the text starts. nlohmann's DOM
// keeps no positions, so the text (already known to be valid JSON) is walked
// once more for the offsets of its values and keys, in the order they are
// written, and the DOM is walked in the same order to pair each value with
// them, an object's members taken by the keys the text gives in turn:
// memory in proportion to the values, whatever the nesting.
class Positions {
 public:
  Positions(std::string_view text, const std::string& path, const json& document)
      : _text(text), _path(path) {
    Scan();
    Pair(document);
  }

  std::string At(std::size_t offset) const { return Location(_text, _path, offset); }
  std::string OfValue(const json& value) const {
    auto found = _of.find(&value);
    return At(found == _of.end() ? 0 : found->second.value);
  }
  // Where the key of an object's member starts in the text, given the
  // member's value.
  std::size_t KeyOffset(const json& value) const {
    auto found = _of.find(&value);
    return found == _of.end() ? 0 : found->second.key;
  }

 private:
  struct Frame {
    bool object;
    std::unordered_set<std::string> keys;
  };
  struct Where {
    std::size_t value;
    std::size_t key;  // the value's own offset when it is no object member
  };
  enum class Expect { Value, Key, AfterValue };

  void Scan() {
    std::vector<Frame> stack;
    Expect expect = Expect::Value;
    std::size_t pos = 0;
    while (pos < _text.size()) {
      const char c = _text[pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos;
        continue;
      }
      if (expect == Expect::Value) {
        if (c == ']') {  // an empty array
          stack.pop_back();
          expect = Expect::AfterValue;
          ++pos;
          continue;
        }
        _values.push_back(pos);
        if (c == '{' || c == '[') {
          stack.push_back(Frame{c == '{', {}});
          expect = c == '{' ? Expect::Key : Expect::Value;
          ++pos;
          continue;
        }
        if (c == '"') {
          pos = SkipString(_text, pos);
        } else {
          while (pos < _text.size() && std::strchr(",]} \t\r\n", _text[pos]) == nullptr) ++pos;
        }
        expect = Expect::AfterValue;
        continue;
      }
      if (expect == Expect::Key) {
        if (c == '}') {
          stack.pop_back();
          expect = Expect::AfterValue;
          ++pos;
          continue;
        }
        const std::size_t end = SkipString(_text, pos);
        const std::string key = KeyAt(pos);
        if (!stack.back().keys.insert(key).second)
          throw InputError(At(pos) + ": key \"" + Echoed(key) + "\" given twice");
        _keys.push_back(pos);
        pos = _text.find(':', end) + 1;
        expect = Expect::Value;
        continue;
      }
      if (stack.empty()) return;
      if (c == ',') {
        ++pos;
        expect = stack.back().object ? Expect::Key : Expect::Value;
        continue;
      }
      stack.pop_back();  // '}' or ']'
      ++pos;
    }
  }

  // The key at a key's offset, as the text writes it.
  std::string KeyAt(std::size_t offset) const {
    const std::size_t end = SkipString(_text, offset);
    const std::string_view quoted = _text.substr(offset, end - offset);
    // Most keys have no escape: their text between the quotes is the key.
    if (quoted.size() >= 2 && quoted.find('\\') == std::string_view::npos)
      return std::string(quoted.substr(1, quoted.size() - 2));
    return json::parse(quoted).get<std::string>();
  }

  void Pair(const json& document) {
    _of.reserve(_values.size());
    std::size_t value = 0;
    std::size_t key = 0;
    // Pre-order, each container's members in the text's order: an array's
    // by index, an object's by the next key of the text.
    struct Open {
      const json* container;
      std::size_t next;  // members paired so far
    };
    std::vector<Open> open;
    const auto visit = [&](const json* node, std::optional<std::size_t> keyAt) {
      const std::size_t at = value < _values.size() ? _values[value++] : 0;
      _of.emplace(node, Where{at, keyAt.value_or(at)});
      if (node->is_structured() && !node->empty()) open.push_back({node, 0});
    };
    visit(&document, std::nullopt);
    while (!open.empty()) {
      Open& top = open.back();
      const json* container = top.container;
      if (top.next == container->size()) {
        open.pop_back();
        continue;
      }
      const std::size_t index = top.next++;
      if (container->is_array()) {
        visit(&(*container)[index], std::nullopt);
        continue;
      }
      const std::size_t keyAt = key < _keys.size() ? _keys[key++] : 0;
      const auto member = container->find(KeyAt(keyAt));
      if (member == container->end()) throw InputError(At(keyAt) + ": unreadable key");
      visit(&*member, keyAt);
    }
  }

  std::string_view _text;
  const std::string& _path;
  std::vector<std::size_t> _values;  // in the text's order
  std::vector<std::size_t> _keys;
  std::unordered_map<const json*, Where> _of;
};

constexpr const char* kNodeKeys[] = {"name",          "type",
                                     "geometry",      "rep",
                                     "colour",        "inheritance",
                                     "repValue",      "pick",
                                     "opacity",       "show",
                                     "missing",       "implNull",
                                     "listed",        "navEntityStatus",
                                     "navEntityNull", "listChildrenStatus",
                                     "nullChildren",  "extraChildren",
                                     "children",      "color"};

struct Interface {
  const char* name;
  velhost::Iface bit;
};
constexpr Interface kInterfaces[] = {
    {"VisProperties", velhost::Iface::VisProperties},
    {"ModelEvents", velhost::Iface::ModelEvents},
    {"GeoVisu", velhost::Iface::GeoVisu},
    {"NavOccurrence", velhost::Iface::NavOccurrence},
    {"NavEntity", velhost::Iface::NavEntity},
};

// " (did you mean 'opacity'?)" for a slip of a key's spelling, or for a word
// that starts as one does ("childs", "child": 'children').
std::string KeyHint(const std::string& key, const std::vector<std::string>& allowed) {
  Nearest nearest(key);
  for (const auto& name : allowed) nearest.Offer(name);
  if (std::string hint = nearest.Hint(); !hint.empty()) return hint;
  const std::size_t stem = std::min<std::size_t>(key.size(), 5);
  if (stem < 4) return "";
  for (const auto& name : allowed)
    if (name.size() > stem && name.compare(0, stem, key, 0, stem) == 0)
      return " (did you mean '" + name + "'?)";
  return "";
}

// Reads one JSON object's members, each checked, with the position of the
// offending value in every message.
class ObjectReader {
 public:
  ObjectReader(const json& object, const Positions& positions)
      : _object(object), _positions(positions) {}

  [[noreturn]] void Fail(const std::string& key, const std::string& message) const {
    throw InputError(_positions.OfValue(Get(key)) + ": " + message);
  }
  [[noreturn]] void FailHere(const std::string& message) const {
    throw InputError(_positions.OfValue(_object) + ": " + message);
  }

  // Of several unknown keys, the one the text gives first: the members are
  // held in the keys' order, not the text's.
  void OnlyKeys(const std::vector<std::string>& allowed) const {
    std::optional<std::string> first;
    std::size_t firstAt = 0;
    for (const auto& [key, value] : _object.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
      const std::size_t at = _positions.KeyOffset(value);
      if (!first || at < firstAt) {
        first = key;
        firstAt = at;
      }
    }
    if (first)
      throw InputError(_positions.At(firstAt) + ": unknown key \"" + Echoed(*first) + "\"" +
                       KeyHint(*first, allowed));
  }

  bool Has(const std::string& key) const { return _object.contains(key); }
  const json& Get(const std::string& key) const { return _object.at(key); }

  std::string String(const std::string& key, const std::string& fallback) const {
    if (!Has(key)) return fallback;
    if (!Get(key).is_string()) Fail(key, "\"" + key + "\" must be a string");
    return Get(key).get<std::string>();
  }
  bool Bool(const std::string& key, bool fallback) const {
    if (!Has(key)) return fallback;
    if (!Get(key).is_boolean()) Fail(key, "\"" + key + "\" must be true or false");
    return Get(key).get<bool>();
  }
  std::int64_t Integer(const std::string& key, std::int64_t min, std::int64_t max,
                       std::int64_t fallback) const {
    if (!Has(key)) return fallback;
    const json& value = Get(key);
    std::optional<std::int64_t> number;
    if (value.is_number_integer()) {
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        number = std::nullopt;
      else
        number = value.get<std::int64_t>();
    } else if (value.is_string()) {
      number = ParseInteger(value.get<std::string>(), INT64_MIN, INT64_MAX);
    }
    if (!number || *number < min || *number > max)
      Fail(key, "\"" + key + "\" must be an integer from " + std::to_string(min) + " to " +
                    std::to_string(max));
    return *number;
  }
  HRESULT Status(const std::string& key) const {
    if (!Has(key)) return S_OK;
    const json& value = Get(key);
    std::optional<HRESULT> status;
    if (value.is_string()) status = ParseStatus(value.get<std::string>());
    if (value.is_number_integer())
      status = static_cast<HRESULT>(Integer(key, INT32_MIN, INT32_MAX, 0));
    if (!status)
      Fail(key,
           "\"" + key + "\" must be a status: a name (S_OK, E_FAIL, ...), a number or \"0x...\"");
    return *status;
  }

 private:
  const json& _object;
  const Positions& _positions;
};

// "colour", or "color" as the commands take it too.
velhost::Rgb ReadColour(const ObjectReader& reader, const std::string& key) {
  const json& value = reader.Get(key);
  const std::string message =
      "\"" + key + "\" must be \"#rrggbb\", [r, g, b] with values from 0 to 1, or null";
  if (value.is_string()) {
    const std::optional<velhost::Rgb> colour = ParseHexColour(value.get<std::string>());
    if (!colour) reader.Fail(key, message);
    return *colour;
  }
  if (!value.is_array() || value.size() != 3) reader.Fail(key, message);
  float channels[3];
  for (std::size_t i = 0; i < 3; ++i) {
    if (!value[i].is_number() || value[i].get<double>() < 0 || value[i].get<double>() > 1)
      reader.Fail(key, message);
    channels[i] = value[i].get<float>();
  }
  return {channels[0], channels[1], channels[2]};
}

unsigned ReadMissing(const ObjectReader& reader) {
  const json& value = reader.Get("missing");
  std::string names;
  for (const auto& known : kInterfaces)
    names += std::string(names.empty() ? "" : ", ") + known.name;
  if (!value.is_array()) reader.Fail("missing", "\"missing\" must be a list of: " + names);
  unsigned bits = 0;
  for (const auto& item : value) {
    bool found = false;
    for (const auto& known : kInterfaces) {
      if (item.is_string() && item.get<std::string>() == known.name) {
        bits |= unsigned(known.bit);
        found = true;
      }
    }
    if (!found) reader.Fail("missing", "\"missing\" names an unknown interface; known: " + names);
  }
  return bits;
}

velhost::RepKind ReadRep(const ObjectReader& reader) {
  const std::string rep = reader.String("rep", "bag");
  if (rep == "bag") return velhost::RepKind::Bag;
  if (rep == "surfacic") return velhost::RepKind::Surfacic;
  if (rep == "none") return velhost::RepKind::None;
  reader.Fail("rep", "\"rep\" must be \"bag\", \"surfacic\" or \"none\"");
}

struct PendingExtras {
  int node;
  const json* value;  // the "extraChildren" value
  std::vector<std::string> names;
};

struct WorkItem {
  const json* node;
  int parent;
};

velhost::NodeDescription ReadNode(const ObjectReader& reader) {
  reader.OnlyKeys({std::begin(kNodeKeys), std::end(kNodeKeys)});
  velhost::NodeDescription node;
  if (!reader.Has("name")) reader.FailHere("a product needs a \"name\"");
  node.name = reader.String("name", "");
  if (node.name.empty() || node.name[0] == '@' ||
      node.name.find_first_of(std::string_view(" \t,#\0", 5)) != std::string::npos)
    reader.Fail("name",
                "\"name\" must be non-empty, not start with '@' and hold no space, "
                "comma, '#' or NUL");
  node.type = reader.String("type", node.type);
  if (node.type.empty() || node.type.find('\0') != std::string::npos)
    reader.Fail("type", "\"type\" must be non-empty and hold no NUL");
  const bool hasChildren = reader.Has("children") && reader.Get("children").is_array() &&
                           !reader.Get("children").empty();
  node.geometry = reader.Bool("geometry", !hasChildren);
  node.rep = ReadRep(reader);
  if (reader.Has("colour") && reader.Has("color"))
    reader.Fail("color", "\"colour\" and \"color\" are one key, given twice");
  const std::string colour = reader.Has("color") ? "color" : "colour";
  if (reader.Has(colour) && !reader.Get(colour).is_null())
    node.material = ReadColour(reader, colour);
  node.inheritanceWord = static_cast<unsigned>(reader.Integer("inheritance", 0, UINT32_MAX, 0));
  node.repValue = static_cast<int>(reader.Integer("repValue", INT32_MIN, INT32_MAX, 0));
  node.pick = static_cast<int>(reader.Integer("pick", INT32_MIN, INT32_MAX, 1));
  node.opacity = static_cast<unsigned>(reader.Integer("opacity", 0, 100, 100));
  node.show = static_cast<int>(reader.Integer("show", INT32_MIN, INT32_MAX, 1));
  if (reader.Has("missing")) node.missing = ReadMissing(reader);
  node.implNull = reader.Bool("implNull", false);
  node.listed = reader.Bool("listed", true);
  node.navEntityStatus = reader.Status("navEntityStatus");
  node.navEntityNull = reader.Bool("navEntityNull", false);
  node.listChildrenStatus = reader.Status("listChildrenStatus");
  node.nullChildren = static_cast<int>(reader.Integer("nullChildren", 0, 1000, 0));
  return node;
}

std::vector<std::string> ReadExtras(const ObjectReader& reader) {
  std::vector<std::string> names;
  if (!reader.Has("extraChildren")) return names;
  const json& value = reader.Get("extraChildren");
  if (!value.is_array()) reader.Fail("extraChildren", "\"extraChildren\" must be a list of names");
  for (const auto& item : value) {
    if (!item.is_string())
      reader.Fail("extraChildren", "\"extraChildren\" must be a list of names");
    names.push_back(item.get<std::string>());
  }
  return names;
}

void ReadProducts(const json& roots, const Positions& positions, SceneFile& scene) {
  std::vector<WorkItem> work;
  for (std::size_t i = roots.size(); i-- > 0;) work.push_back({&roots[i], -1});
  std::vector<PendingExtras> extras;
  std::unordered_map<std::string, int> named;  // each product's node, by name

  while (!work.empty()) {
    const WorkItem item = work.back();
    work.pop_back();
    if (!item.node->is_object())
      throw InputError(positions.OfValue(*item.node) + ": a product must be an object");
    ObjectReader reader(*item.node, positions);
    velhost::NodeDescription node = ReadNode(reader);
    if (named.count(node.name) != 0)
      reader.Fail("name", "product \"" + Echoed(node.name) + "\" is named twice");
    node.parent = item.parent;
    std::string name = node.name;
    const int index = scene.product.Add(std::move(node));
    named.emplace(std::move(name), index);

    auto names = ReadExtras(reader);
    if (!names.empty()) extras.push_back({index, &reader.Get("extraChildren"), std::move(names)});

    if (!reader.Has("children")) continue;
    const json& children = reader.Get("children");
    if (!children.is_array()) reader.Fail("children", "\"children\" must be a list of products");
    for (std::size_t i = children.size(); i-- > 0;) work.push_back({&children[i], index});
  }

  for (const auto& pending : extras) {
    for (const auto& name : pending.names) {
      const auto child = named.find(name);
      if (child == named.end())
        throw InputError(positions.OfValue(*pending.value) + ": \"extraChildren\" names \"" +
                         Echoed(name) + "\", which is no product of the scene");
      scene.product.nodes[std::size_t(pending.node)].extraChildren.push_back(child->second);
    }
  }
}

// nlohmann's message starts "[json.exception.parse_error.101] parse error at
// line 1, column 5: "; a person needs only what follows.
// Its "last read" is the token whole, a string of megabytes too: its last
// characters are kept, where reading stopped, and how many were cut.
std::string ParseMessage(const std::string& what) {
  const auto colon = what.find(": ");
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  if (message.rfind("syntax error while parsing value - ", 0) == 0) message.erase(0, 35);
  const std::string lead = "; last read: '";
  const auto start = message.find(lead);
  if (start == std::string::npos) return message;
  const std::size_t from = start + lead.size();
  auto end = message.find("'; expected ", from);
  if (end == std::string::npos) end = message.rfind('\'');
  if (end == std::string::npos || end < from) return message;
  const std::string_view token = std::string_view(message).substr(from, end - from);
  const std::size_t characters = CodePoints(token);
  if (characters <= kEchoedCharacters) return message;
  std::size_t cut = token.size();
  for (std::size_t kept = 0; cut > 0 && kept < kEchoedCharacters;)
    kept += (static_cast<unsigned char>(token[--cut]) & 0xC0) != 0x80;
  return message.substr(0, from) + "\u2026" + std::string(token.substr(cut)) + "' (and " +
         std::to_string(characters - kEchoedCharacters) + " more characters before)" +
         message.substr(end + 1);
}

}  // namespace

SceneFile ParseSceneText(const std::string& whole, const std::string& path) {
  // A byte-order mark is no part of the document: positions count from
  // after it.
  const std::string_view text = WithoutByteOrderMark(whole);
  if (StartsAsUtf16(text))
    throw InputError(path + ":1:1: the file is UTF-16 text; a scene file is UTF-8 (save it so)");
  CheckNesting(text, path);
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& error) {
    // nlohmann's byte is one past the character it stopped at.
    throw InputError(Location(text, path, error.byte == 0 ? 0 : error.byte - 1) + ": " +
                     ParseMessage(error.what()));
  } catch (const json::out_of_range&) {
    throw InputError(OverflowAt(text, path));
  }
  const Positions positions(text, path, document);
  if (!document.is_object())
    throw InputError(positions.OfValue(document) +
                     ": a scene file holds one object with \"roots\"");
  ObjectReader top(document, positions);
  top.OnlyKeys({"description", "shuffleSeed", "roots"});

  SceneFile scene;
  scene.description = top.String("description", "");
  scene.product.shuffleSeed =
      static_cast<std::uint64_t>(top.Integer("shuffleSeed", 0, INT64_MAX, 0));
  if (!top.Has("roots")) top.FailHere("a scene file needs \"roots\", a list of products");
  const json& roots = top.Get("roots");
  if (!roots.is_array() || roots.empty())
    top.Fail("roots", "\"roots\" must be a non-empty list of products");
  ReadProducts(roots, positions, scene);
  return scene;
}

SceneFile ReadSceneFile(const std::string& path) {
  return ParseSceneText(ReadInput(path, kMaxSceneBytes, "scene file"),
                        path == "-" ? "standard input" : path);
}

}  // namespace ghostinghost
