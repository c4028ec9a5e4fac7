// What the capture costs the process in memory, seen from outside the
// benchmarks: in a process of its own, so that no earlier benchmark's heap
// or allocator state blurs it, the root's extension is made on a generated
// assembly and the growth of the resident set, of the allocator's own count
// of bytes in use, and of the stand-in's allocation counters are printed per
// occurrence. The extension is kept while the figures are taken.
//
//   kepmrl_capture_rss [--depth N] [--shuffled]
//
// --depth N    a balanced tree of fan-out 10, N levels below the root (default 6:
//              1 111 111 occurrences)
// --shuffled   objects at shuffled addresses rather than in creation order
// Exit status: 0 done, 1 the plug-in did not load or the teardown found
// something left alive, 2 a bad argument.

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "BenchAssembly.h"
#include "BuiltModule.h"
#include "KEPIProductShadingAndColors.h"
#include "velhost/Allocations.h"
#include "velhost/Module.h"

namespace {

using kepmrl::bench::AssemblyKind;

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

std::int64_t AllocatorInUse() {
  const struct mallinfo2 info = mallinfo2();
  return std::int64_t(info.uordblks + info.hblkhd);
}

int Run(int argc, char** argv) {
  AssemblyKind kind{kepmrl::bench::Shape::Balanced, 6, kepmrl::bench::Layout::Creation};
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--shuffled") {
      kind.layout = kepmrl::bench::Layout::Shuffled;
    } else if (argument == "--depth" && index + 1 < argc) {
      const std::string value = argv[++index];
      if (value.size() != 1 || value[0] < '1' || value[0] > '7') {
        std::fprintf(stderr, "kepmrl_capture_rss: --depth takes 1 to 7, not '%s'\n", value.c_str());
        return 2;
      }
      kind.level = value[0] - '0';
    } else {
      std::fprintf(stderr, "kepmrl_capture_rss: unknown argument '%s' (see the source's head)\n",
                   argument.c_str());
      return 2;
    }
  }
  static velhost::Module module;
  std::string error;
  if (!velhost::LoadModule(kepmrl::BuiltModulePath(), module, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  kepmrl::bench::BenchAssembly assembly(kind);
  const double occurrences = assembly.Occurrences();
  // Free pages go back first, so that what the capture takes shows as growth.
  malloc_trim(0);
  const std::int64_t residentBefore = ResidentBytes();
  const std::int64_t allocatorBefore = AllocatorInUse();
  velhost::StartCountingAllocations();
  KEPIProductShadingAndColors_var extension(assembly.Root());
  const velhost::AllocationCounts counts = velhost::StopCountingAllocations();
  const std::int64_t allocatorAfter = AllocatorInUse();
  malloc_trim(0);  // what the capture freed on its way (its path, its set) goes back too
  const std::int64_t residentAfter = ResidentBytes();
  if (extension.IsNull()) {
    std::fprintf(stderr, "kepmrl_capture_rss: the root has no shading-and-colours extension\n");
    return 1;
  }

  std::printf("assembly %s, %.0f occurrences; bytes per occurrence kept by the capture:\n",
              kind.Name().c_str(), occurrences);
  std::printf("  resident set growth      %8.2f\n",
              double(residentAfter - residentBefore) / occurrences);
  std::printf("  allocator's in-use count %8.2f\n",
              double(allocatorAfter - allocatorBefore) / occurrences);
  if (counts.available) {
    std::printf("  counted, real            %8.2f (the plug-in's own %.2f, the host lists %.2f)\n",
                double(counts.liveReal) / occurrences,
                double(counts.liveReal - counts.listLiveReal) / occurrences,
                double(counts.listLiveReal) / occurrences);
    std::printf("  counted, usable sizes    %8.2f\n", double(counts.live) / occurrences);
  } else {
    std::printf("  counted                  unavailable in this build (sanitised)\n");
  }

  extension = KEPIProductShadingAndColors_var();  // the assembly's teardown releases it
  const std::string left = assembly.Teardown();
  if (!left.empty()) {
    std::fprintf(stderr, "kepmrl_capture_rss: left alive: %s\n", left.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kepmrl_capture_rss: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "kepmrl_capture_rss: unexpected failure\n");
  }
  return 1;
}
