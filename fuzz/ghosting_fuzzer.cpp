// libFuzzer target: the input picks a small scene, a sequence of operations
// over both interfaces with their arguments, and which host call fails (see
// tests/support/FuzzInput.h). Each step is checked against the reference
// model until a fault is reached, and the plug-in's promises are checked
// throughout: only an injected exception comes out, a failure that the
// operation reports comes out as a failure status, and everything can be
// undone and torn down with nothing left alive. An input marked as
// FuzzInput.h tells draws the faults with effects too: listings handed back
// with a failure, memory running out, failing withdrawals, two faults a step. A broken promise
// prints what went wrong and aborts, so that libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuiltModule.h"
#include "support/FuzzInput.h"
#include "velhost/Alive.h"
#include "velhost/Module.h"
#include "velhost/Process.h"

namespace {

bool Legacy() { return std::getenv("KEPMRL_OLD_GHOSTING") != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static velhost::Module module;
  std::string error;
  if (!velhost::LoadModule(kepmrl::BuiltModulePath(), module, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool legacy = Legacy();
  velhost::ResetProcessState();
  const kepmrl::test::FuzzCase decoded = kepmrl::test::DecodeFuzzInput(data, size);
  const std::string wrong = kepmrl::test::PlayFuzzCase(decoded, legacy);
  velhost::ResetProcessState();
  const velhost::AliveCounts alive = velhost::Alive();
  if (wrong.empty() && alive.Nothing()) return 0;
  std::fprintf(stderr, "%s mode: %s%s\n", legacy ? "legacy" : "render-map", wrong.c_str(),
               alive.Nothing() ? "" : ("alive: " + alive.Describe()).c_str());
  std::abort();
}
