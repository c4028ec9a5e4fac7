// The Windows build has no live session: --serve says so, as bad input,
// before anything is loaded.
#include "InputError.h"
#include "Serve.h"

namespace ghostinghost {

ListenAddress ParseListenAddress(const std::string&) {
  throw InputError("--serve: this build of ghosting-host has no live session (the Linux one has)");
}

std::unique_ptr<LiveServer> LiveServer::Bind(const ListenAddress&, const ServeLimits&) {
  throw InputError("--serve: this build of ghosting-host has no live session (the Linux one has)");
}

}  // namespace ghostinghost
