#pragma once
// CallSites: where the plug-in's sources call the host, and which of those
// places a fault injection reached. The places are listed from the sources
// themselves (a line that calls a host operation or casts through a typed
// handle); an injection is placed by the return addresses on the stack when
// the fault struck (velhost::faults::SetStrikeHook), mapped to source lines
// with addr2line.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velhost/Faults.h"
#include "velhost/Ops.h"
#include "velhost/Record.h"

namespace kepmrl::test {

struct CallSite {
  std::string file;  // relative to the source directory, e.g. "shading/X.cpp"
  int line = 0;
  int lastLine = 0;         // where its statement ends
  std::string text;         // the line, trimmed
  bool giveUpOnly = false;  // only operations that give something up, never faulted
  std::string Where() const { return file + ":" + std::to_string(line); }
};

// The host calls of module/, shading/ and ghosting/ under `sourceDir`.
std::vector<CallSite> ListCallSites(const std::string& sourceDir);

// Offsets into the loaded library named `libraryFile` of those `frames` that
// lie in it, innermost first (each a return address less one).
std::vector<std::uintptr_t> OffsetsIn(const std::vector<void*>& frames,
                                      const std::string& libraryFile);

// "dir/file.cpp:123" for each offset, from the library's debug information;
// an offset without one is left out.
std::map<std::uintptr_t, std::string> Symbolize(const std::string& libraryPath,
                                                const std::set<std::uintptr_t>& offsets);

// Where in the plug-in's own directories under `sourceDir` a stack of
// `locations` (innermost first) called the host, as "dir/file.cpp:123": the
// innermost location there, and the one after it when that one is a wrapper
// in a header.
std::vector<std::string> PluginLocations(const std::vector<std::string>& locations,
                                         const std::string& sourceDir);

// A fault that struck: the operation, the kind, and the offsets into the
// plug-in of the stack it struck from, innermost first.
struct Strike {
  velhost::Op op = velhost::Op::Any;
  velhost::FaultKind kind = velhost::FaultKind::Throw;
  std::vector<std::uintptr_t> offsets;
  friend bool operator<(const Strike& a, const Strike& b) {
    return std::tie(a.op, a.kind, a.offsets) < std::tie(b.op, b.kind, b.offsets);
  }
};

// What struck where: for each location in the plug-in's own directories
// ("dir/file.cpp:123", see PluginLocations), the operations and kinds of the
// faults that struck from it.
using Placement = std::map<std::string, std::set<std::pair<velhost::Op, velhost::FaultKind>>>;
Placement Place(const std::set<Strike>& strikes, const std::string& libraryPath,
                const std::string& sourceDir);

// Whether a struck location ("dir/file.cpp:123") lies in the site's statement.
bool Covers(const CallSite& site, const std::string& location);

}  // namespace kepmrl::test
