#pragma once
// The live session (--serve): the scene and the plug-in stay loaded while a
// browser page drives them. An HTTP server on the loopback address serves
// the interactive page in its live mode and a small JSON API; every request
// that changes something is one command, parsed and applied by the same code
// as a script line, one at a time in arrival order on the thread that made
// the scene. See docs/ghosting-host.md ("A live session").

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "Commands.h"
#include "KEPIMrlGhostingServices.h"
#include "SceneSource.h"
#include "Structure.h"
#include "velhost/Scene.h"

namespace ghostinghost {

struct ListenAddress {
  std::string host = "127.0.0.1";  // an address literal, as bound
  int port = 0;                    // 0: a free one
  bool given = false;              // an address was named
  bool loopback = true;
};

// "[ADDRESS:]PORT", ADDRESS an IPv4 literal, [IPv6] or localhost. Throws
// InputError.
ListenAddress ParseListenAddress(const std::string& text);

// What the session works on: the run's scene and service, made as a run
// makes them.
struct LiveScene {
  velhost::Scene& scene;
  const Structure& structure;
  const LoadedScene& loaded;
  KEPIMrlGhostingServices& service;
  std::string title;
};

// How the session ended, for the run's report.
struct SessionEnd {
  int commandsRun = 0;
  bool exception = false;  // the first exception that escaped the plug-in
  std::string exceptionCommand;
  std::string exceptionWhat;
};

// Bounds of the server: a burst waits in bounded queues, a slow client is
// dropped after the time-outs.
struct ServeLimits {
  std::size_t maxBody = 64 * 1024;  // bytes of a request's body
  std::size_t workers = 8;          // connections served at once
  std::size_t maxConnections = 64;  // accepted connections waiting for a worker
  int listenBacklog = 256;          // connections waiting to be accepted
  std::size_t maxPending = 256;     // commands waiting for the session
  int readTimeoutSeconds = 5;
  int writeTimeoutSeconds = 5;
  int keepAliveSeconds = 5;
  std::size_t historyShown = 100;  // the last commands a page is sent
};

class LiveServer {
 public:
  // Binds now, before anything is loaded, so that an address in use is bad
  // input and changes nothing. Throws InputError.
  static std::unique_ptr<LiveServer> Bind(const ListenAddress& address,
                                          const ServeLimits& limits = {});
  virtual ~LiveServer() = default;
  // Prints the address to open (with the session's token) to `announce`,
  // then serves until it is stopped: SIGINT, SIGTERM or a stop request.
  // Returns once no request is being served any more.
  virtual SessionEnd Serve(LiveScene& live, std::ostream& announce, std::ostream& warn) = 0;
};

}  // namespace ghostinghost
