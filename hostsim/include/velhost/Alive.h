#pragma once
// Live counts: what is alive in the process, from the stand-in's own counts
// (what a test or a report checks once a scene is torn down).

#include <cstdint>
#include <string>

namespace velhost {

struct AliveCounts {
  std::int64_t objects = 0;       // every VELBaseUnknown that is not a scene object's part
  std::int64_t sceneObjects = 0;  // objects of scenes not yet torn down
  std::int64_t extensions = 0;
  std::int64_t materials = 0;
  std::int64_t renderMapEntries = 0;
  std::int64_t renderMapOpacities = 0;
  std::int64_t pathElements = 0;
  std::int64_t notifications = 0;
  std::int64_t handleLists = 0;   // VELListValVELBaseUnknown_var storage in use
  bool Nothing() const noexcept;  // all zero, opacities aside
  std::string Describe() const;   // "2 extensions, 1 material", or "nothing"
};
AliveCounts Alive();

}  // namespace velhost
