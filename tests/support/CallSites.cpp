/*
 * Scans the plug-in's sources for statements that call the host, and maps stack addresses back to
 * lines of the same sources so that the two can be compared. Place gathers the offsets of the
 * strikes, has Symbolize turn them into source locations through addr2line, and keeps what
 * PluginLocations finds in the plug-in's own directories. Covers then tells whether such a
 * location falls within the lines ListCallSites gave a statement. Both sides must name a file
 * alike, as directory, slash and file name, or nothing matches.
 */
#include "support/CallSites.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kepmrl::test {
namespace {

// Both the listing and the filter on stack locations go by this list, so a directory left out has
// neither its calls listed nor its locations kept.
const char* const kPluginDirs[] = {"module", "shading", "ghosting"};

// A host operation called by name, a typed handle made (a cast; an empty one
// made is no call), a host object or list constructed, or the host's
// allocator.
const std::regex kHostCall(
    R"(\b(SetVisProperties|GetVisProperties|DispatchEvent|GetRep|GetMaterial|SetMaterial|)"
    R"(GetInheritanceMode|SetInheritanceMode|GetRepValue|SetRepValue|SetColor|SetCoefficient|)"
    R"(SetMaterialPropertiesActivation|AddReference|SubReference|Destroy|GetNavEntity|)"
    R"(ListChildEntities|GetAllVizOccurrenceDescendants|SetOpacity|GetOpacity|SetPickAttr|)"
    R"(GetPickAttr|RemoveColor|Enable|Disable|PushType|PopType|AddRef|Release|GetImpl|Append|)"
    R"(RemoveAll|RemoveDuplicates|VELGetEnvValue|fct_RetrieveMetaObject|fct_FindMetaObject|)"
    R"(SetExtensionOf|IsAKindOf|RegisterFunctionCreation|ToCreateBOA|GetClassName)\s*\()"
    R"(|\b\w+_var\s+\w+\s*[({])"
    R"(|\b\w+_var\s*\((?!\s*\)))"
    R"(|\b(VELFillDictionary|VELPathElement|VELModifyVisProperties|VELGraphicMaterial)\b\s*\w*\s*[({])"
    R"(|\bnew\s+[A-Z(])");
// These names stand in kHostCall too: OnlyGiveUps replaces them and looks at what is left.
const std::regex kGiveUp(R"(\b(Release|SubReference|Destroy|RemoveAll|RemoveColor)\s*\()");
// The plug-in's own definitions and declarations of operations that share a
// host operation's name.
// (A pure-virtual declaration ends in ") = 0;", which a comparison with 0 does not.)
const std::regex kOwnDefinition(
    R"(\bKEPMrl\w*::(~?\w+)\s*\(|\boverride\b|\)\s*(const\s*)?=\s*0\s*;|^\s*//)");
// A function of the plug-in's own defined on this line: at the top level,
// or a member with its body opening on the same line.
const std::regex kDefinition(
    R"(^[A-Za-z][^;]*$|^\s*(\w[\w:<>*&]*\s+)+\w+\s*\([^()]*\)\s*(const\s*)?(noexcept\s*)?\{\s*$)");

// Strips blanks and tabs but no line ends, which Symbolize drops itself. A text of blanks alone
// gives "", as substr would throw on npos.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "a.RemoveAll(); b->Release();" becomes "a.given_up(); b->given_up();", where no host call is
// left: true. With an AddRef on the same line one remains: false. Comparing with the original line
// keeps a line without any give-up from passing.
bool OnlyGiveUps(const std::string& line) {
  std::string rest = std::regex_replace(line, kGiveUp, "given_up(");
  return rest != line && !std::regex_search(rest, kHostCall);
}

}  // namespace

std::vector<CallSite> ListCallSites(const std::string& sourceDir) {
  std::vector<CallSite> sites;
  for (const char* dir : kPluginDirs) {
    const std::filesystem::path root = std::filesystem::path(sourceDir) / dir;
    // directory_iterator would throw on a directory that does not exist.
    if (!std::filesystem::exists(root)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      const std::string extension = entry.path().extension().string();
      if (extension == ".cpp" || extension == ".h") files.push_back(entry.path());
    }
    // Directory iteration has no set order; sorting makes the list the same on each run.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      for (int index = 0; index < static_cast<int>(lines.size()); ++index) {
        const std::string& line = lines[index];
        if (std::regex_search(line, kOwnDefinition) || std::regex_search(line, kDefinition))
          continue;
        // A host operation named in a trailing comment is no call. Without a "//" find gives npos
        // and the whole line is kept.
        const std::string code = line.substr(0, line.find("//"));
        if (!std::regex_search(code, kHostCall)) continue;
        int last = index;
        while (last + 1 < static_cast<int>(lines.size())) {
          const std::string end = Trim(lines[last].substr(0, lines[last].find("//")));
          if (!end.empty() && (end.back() == ';' || end.back() == '{' || end.back() == '}')) break;
          ++last;
        }
        // Lines count from 1 here, as in addr2line's answers. The outer loop does not skip to the
        // last line, so a further line of the same statement that matches becomes a site of its
        // own.
        sites.push_back(CallSite{std::string(dir) + "/" + path.filename().string(), index + 1,
                                 last + 1, Trim(line), OnlyGiveUps(code)});
      }
    }
  }
  return sites;
}

std::vector<std::uintptr_t> OffsetsIn(const std::vector<void*>& frames,
                                      const std::string& libraryFile) {
  std::vector<std::uintptr_t> offsets;
  for (void* frame : frames) {
    Dl_info info{};
    if (!dladdr(frame, &info) || !info.dli_fname) continue;
    // Only the file name is compared, so libraryFile must come without a directory.
    if (std::filesystem::path(info.dli_fname).filename() != libraryFile) continue;
    // A return address points behind the call and may already belong to the next source line; one
    // less lies within the call. A frame at 0x7f0000001235 in a library loaded at 0x7f0000000000
    // gives 0x1234.
    offsets.push_back(reinterpret_cast<std::uintptr_t>(frame) -
                      reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1);
  }
  return offsets;
}

std::map<std::uintptr_t, std::string> Symbolize(const std::string& libraryPath,
                                                const std::set<std::uintptr_t>& offsets) {
  std::map<std::uintptr_t, std::string> located;
  if (offsets.empty()) return located;
  // The process id keeps test processes running side by side from writing the same list.
  const std::filesystem::path list =
      std::filesystem::temp_directory_path() / ("kepmrl-offsets-" + std::to_string(getpid()));
  {
    // The stream's scope ends before the command runs, so the list is flushed and closed when
    // addr2line reads it.
    std::ofstream out(list);
    for (std::uintptr_t offset : offsets) out << "0x" << std::hex << offset << "\n";
  }
  const std::string command = "addr2line -e '" + libraryPath + "' < '" + list.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return located;
  char buffer[4096];
  // addr2line answers one line per address, in the order given. The set is walked in that same
  // order here, which is what pairs each answer with its offset.
  auto offset = offsets.begin();
  while (offset != offsets.end() && fgets(buffer, sizeof buffer, pipe)) {
    std::string line = Trim(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Left on, this suffix would split one source line into several locations.
    const auto discriminator = line.find(" (discriminator");
    if (discriminator != std::string::npos) line.erase(discriminator);
    if (line.rfind("??", 0) != 0) located[*offset] = line;
    ++offset;
  }
  pclose(pipe);
  std::filesystem::remove(list);
  return located;
}

std::vector<std::string> PluginLocations(const std::vector<std::string>& locations,
                                         const std::string& sourceDir) {
  const std::string prefix = std::filesystem::weakly_canonical(sourceDir).string() + "/";
  std::vector<std::string> found;
  for (const std::string& location : locations) {
    std::string path = location;
    // A location outside the prefix stays as it is, so one already relative to the source
    // directory can still match.
    if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
    bool own = false;
    for (const char* dir : kPluginDirs) own = own || path.rfind(std::string(dir) + "/", 0) == 0;
    if (!own) continue;
    found.push_back(path);
    // A header location is kept and the search goes on outward; the first location outside a
    // header ends it. From shading/A.h:10, shading/B.cpp:20, shading/C.cpp:30 the first two are
    // returned.
    if (path.find(".h:") == std::string::npos) break;
  }
  return found;
}

Placement Place(const std::set<Strike>& strikes, const std::string& libraryPath,
                const std::string& sourceDir) {
  std::set<std::uintptr_t> offsets;
  // Offsets shared by several strikes are looked up once, and one addr2line run serves them all.
  for (const Strike& strike : strikes) offsets.insert(strike.offsets.begin(), strike.offsets.end());
  const auto located = Symbolize(libraryPath, offsets);
  Placement placement;
  for (const Strike& strike : strikes) {
    std::vector<std::string> locations;
    // Walks the strike's own offsets, not the map, whose order is by address: PluginLocations
    // needs the innermost first.
    for (std::uintptr_t offset : strike.offsets)
      if (const auto found = located.find(offset); found != located.end())
        locations.push_back(found->second);
    for (const std::string& where : PluginLocations(locations, sourceDir))
      placement[where].emplace(strike.op, strike.kind);
  }
  return placement;
}

bool Covers(const CallSite& site, const std::string& location) {
  const auto colon = location.rfind(':');
  if (colon == std::string::npos || location.substr(0, colon) != site.file) return false;
  const int line = std::atoi(location.c_str() + colon + 1);
  return line >= site.line && line <= site.lastLine;
}

}  // namespace kepmrl::test
