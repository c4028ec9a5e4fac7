#include "SceneFile.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "InputError.h"
#include "Options.h"
#include "Structure.h"
#include "Text.h"

namespace ghostinghost {
namespace {

using nlohmann::json;

std::string PointerPart(const std::string& key) {
  std::string escaped;
  for (char c : key) {
    if (c == '~')
      escaped += "~0";
    else if (c == '/')
      escaped += "~1";
    else
      escaped += c;
  }
  return escaped;
}

// Where each value and each object key of the text starts, by JSON pointer.
// nlohmann's DOM keeps no positions, so the text (already known to be valid
// JSON) is walked once more, iteratively, for them.
class Positions {
 public:
  Positions(const std::string& text, const std::string& path) : _text(text), _path(path) { Scan(); }

  std::string At(std::size_t offset) const {
    int line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset && i < _text.size(); ++i) {
      if (_text[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    return _path + ":" + std::to_string(line) + ":" + std::to_string(offset - lineStart + 1);
  }
  std::string OfValue(const std::string& pointer) const { return Find(_values, pointer); }
  std::string OfKey(const std::string& pointer) const {
    auto key = _keys.find(pointer);
    if (key != _keys.end()) return At(key->second);
    return OfValue(pointer);
  }

 private:
  struct Frame {
    bool object;
    std::string pointer;
    std::size_t index = 0;
    std::string key;
    std::unordered_set<std::string> keys;
  };
  enum class Expect { Value, Key, AfterValue };

  std::string Find(const std::unordered_map<std::string, std::size_t>& table,
                   const std::string& pointer) const {
    auto found = table.find(pointer);
    return At(found == table.end() ? 0 : found->second);
  }

  std::size_t SkipString(std::size_t pos) const {
    for (++pos; pos < _text.size(); ++pos) {
      if (_text[pos] == '\\') {
        ++pos;
        continue;
      }
      if (_text[pos] == '"') return pos + 1;
    }
    return pos;
  }

  std::string Current(const std::vector<Frame>& stack) const {
    if (stack.empty()) return "";
    const Frame& top = stack.back();
    if (top.object) return top.pointer + "/" + PointerPart(top.key);
    return top.pointer + "/" + std::to_string(top.index);
  }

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
        const std::string pointer = Current(stack);
        _values[pointer] = pos;
        if (c == '{' || c == '[') {
          stack.push_back(Frame{c == '{', pointer, 0, "", {}});
          expect = c == '{' ? Expect::Key : Expect::Value;
          ++pos;
          continue;
        }
        if (c == '"') {
          pos = SkipString(pos);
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
        const std::size_t end = SkipString(pos);
        Frame& top = stack.back();
        top.key = json::parse(_text.substr(pos, end - pos)).get<std::string>();
        const std::string pointer = top.pointer + "/" + PointerPart(top.key);
        if (!top.keys.insert(top.key).second)
          throw InputError(At(pos) + ": key \"" + top.key + "\" given twice");
        _keys[pointer] = pos;
        pos = _text.find(':', end) + 1;
        expect = Expect::Value;
        continue;
      }
      if (stack.empty()) return;
      if (c == ',') {
        ++pos;
        if (stack.back().object) {
          expect = Expect::Key;
        } else {
          ++stack.back().index;
          expect = Expect::Value;
        }
        continue;
      }
      stack.pop_back();  // '}' or ']'
      ++pos;
    }
  }

  const std::string& _text;
  const std::string& _path;
  std::unordered_map<std::string, std::size_t> _values;
  std::unordered_map<std::string, std::size_t> _keys;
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
                                     "children"};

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

// Reads one JSON object's members, each checked, with the position of the
// offending value in every message.
class ObjectReader {
 public:
  ObjectReader(const json& object, std::string pointer, const Positions& positions)
      : _object(object), _pointer(std::move(pointer)), _positions(positions) {}

  [[noreturn]] void Fail(const std::string& key, const std::string& message) const {
    throw InputError(_positions.OfValue(Pointer(key)) + ": " + message);
  }
  [[noreturn]] void FailHere(const std::string& message) const {
    throw InputError(_positions.OfValue(_pointer) + ": " + message);
  }

  void OnlyKeys(const std::vector<std::string>& allowed) const {
    for (const auto& [key, value] : _object.items()) {
      bool known = false;
      for (const auto& name : allowed) known = known || key == name;
      if (!known)
        throw InputError(_positions.OfKey(Pointer(key)) + ": unknown key \"" + key + "\"");
    }
  }

  bool Has(const std::string& key) const { return _object.contains(key); }
  const json& Get(const std::string& key) const { return _object.at(key); }
  std::string Pointer(const std::string& key) const { return _pointer + "/" + PointerPart(key); }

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
  std::string _pointer;
  const Positions& _positions;
};

velhost::Rgb ReadColour(const ObjectReader& reader) {
  const json& value = reader.Get("colour");
  const std::string message =
      "\"colour\" must be \"#rrggbb\", [r, g, b] with values from 0 to 1, or null";
  if (value.is_string()) {
    const std::optional<velhost::Rgb> colour = ParseHexColour(value.get<std::string>());
    if (!colour) reader.Fail("colour", message);
    return *colour;
  }
  if (!value.is_array() || value.size() != 3) reader.Fail("colour", message);
  float channels[3];
  for (std::size_t i = 0; i < 3; ++i) {
    if (!value[i].is_number() || value[i].get<double>() < 0 || value[i].get<double>() > 1)
      reader.Fail("colour", message);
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
  std::string pointer;  // of the "extraChildren" value
  std::vector<std::string> names;
};

struct WorkItem {
  const json* node;
  std::string pointer;
  int parent;
};

velhost::NodeDescription ReadNode(const ObjectReader& reader) {
  reader.OnlyKeys({std::begin(kNodeKeys), std::end(kNodeKeys)});
  velhost::NodeDescription node;
  if (!reader.Has("name")) reader.FailHere("a product needs a \"name\"");
  node.name = reader.String("name", "");
  if (node.name.empty() || node.name[0] == '@' ||
      node.name.find_first_of(" \t,#") != std::string::npos)
    reader.Fail("name",
                "\"name\" must be non-empty, not start with '@' and hold no space, "
                "comma or '#'");
  node.type = reader.String("type", node.type);
  if (node.type.empty()) reader.Fail("type", "\"type\" must not be empty");
  const bool hasChildren = reader.Has("children") && reader.Get("children").is_array() &&
                           !reader.Get("children").empty();
  node.geometry = reader.Bool("geometry", !hasChildren);
  node.rep = ReadRep(reader);
  if (reader.Has("colour") && !reader.Get("colour").is_null()) node.material = ReadColour(reader);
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
  for (std::size_t i = roots.size(); i-- > 0;)
    work.push_back({&roots[i], "/roots/" + std::to_string(i), -1});
  std::vector<PendingExtras> extras;

  while (!work.empty()) {
    WorkItem item = std::move(work.back());
    work.pop_back();
    if (!item.node->is_object())
      throw InputError(positions.OfValue(item.pointer) + ": a product must be an object");
    ObjectReader reader(*item.node, item.pointer, positions);
    velhost::NodeDescription node = ReadNode(reader);
    if (scene.product.Find(node.name) >= 0)
      reader.Fail("name", "product \"" + node.name + "\" is named twice");
    node.parent = item.parent;
    const int index = scene.product.Add(std::move(node));

    auto names = ReadExtras(reader);
    if (!names.empty())
      extras.push_back({index, reader.Pointer("extraChildren"), std::move(names)});

    if (!reader.Has("children")) continue;
    const json& children = reader.Get("children");
    if (!children.is_array()) reader.Fail("children", "\"children\" must be a list of products");
    for (std::size_t i = children.size(); i-- > 0;)
      work.push_back({&children[i], reader.Pointer("children") + "/" + std::to_string(i), index});
  }

  for (const auto& pending : extras) {
    for (const auto& name : pending.names) {
      const int child = scene.product.Find(name);
      if (child < 0)
        throw InputError(positions.OfValue(pending.pointer) + ": \"extraChildren\" names \"" +
                         name + "\", which is no product of the scene");
      scene.product.nodes[pending.node].extraChildren.push_back(child);
    }
  }
}

std::string Location(const std::string& text, const std::string& path, std::size_t byte) {
  // nlohmann's byte is one past the character it stopped at.
  const std::size_t offset = byte == 0 ? 0 : byte - 1;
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

// nlohmann's message starts "[json.exception.parse_error.101] parse error at
// line 1, column 5: "; a person needs only what follows.
std::string ParseMessage(const std::string& what) {
  const auto colon = what.find(": ");
  std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
  if (message.rfind("syntax error while parsing value - ", 0) == 0) message.erase(0, 35);
  return message;
}

}  // namespace

SceneFile ParseSceneText(const std::string& text, const std::string& path) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& error) {
    throw InputError(Location(text, path, error.byte) + ": " + ParseMessage(error.what()));
  }
  const Positions positions(text, path);
  if (!document.is_object())
    throw InputError(positions.OfValue("") + ": a scene file holds one object with \"roots\"");
  ObjectReader top(document, "", positions);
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
