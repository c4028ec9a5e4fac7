#include "Serve.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <set>
#include <thread>

#include "HtmlPage.h"
#include "InputError.h"
#include "Output.h"
#include "Text.h"
#include "velhost/Record.h"

namespace ghostinghost {
namespace {

// A call's list of products in an answer names as many as a run's table
// shows by default (--rows), and counts the rest.
constexpr int kCallProducts = 60;

using nlohmann::json;

// ---- the address and the token ---------------------------------------------

bool Loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsV6(const std::string& host) { return host.find(':') != std::string::npos; }

// "127.0.0.1:8080", "[::1]:8080": the form a Host header and an origin take.
std::string HostPort(const std::string& host, int port) {
  return (IsV6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string NewToken() {
  std::random_device random;  // the kernel's generator
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    std::uint32_t word = random();
    for (int nibble = 0; nibble < 8; ++nibble, word >>= 4) token += kHex[word & 15];
  }
  return token;  // 256 bits
}

// In time that depends on the length alone, which is no secret.
bool SameToken(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  return difference == 0;
}

// ---- bounded connection workers --------------------------------------------

// The server's workers. A burst of connections waits here, at most
// `maxQueued`; beyond that the server stops accepting, and the rest wait in
// the kernel's listen backlog, which is bounded too.
class BoundedWorkers : public httplib::TaskQueue {
 public:
  BoundedWorkers(std::size_t workers, std::size_t maxQueued) : _maxQueued(maxQueued) {
    for (std::size_t i = 0; i < workers; ++i) _threads.emplace_back([this] { Work(); });
  }
  ~BoundedWorkers() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    std::unique_lock lock(_mutex);
    _room.wait(lock, [this] { return _closing || _queue.size() < _maxQueued; });
    if (_closing) {
      // No worker is left to take it: served here, so that its socket closes.
      lock.unlock();
      task();
      return;
    }
    _queue.push_back(std::move(task));
    _work.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(_mutex);
      if (_closing && _threads.empty()) return;
      _closing = true;
    }
    _work.notify_all();
    _room.notify_all();
    for (auto& thread : _threads) thread.join();
    _threads.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(_mutex);
        _work.wait(lock, [this] { return _closing || !_queue.empty(); });
        // What was accepted is still served, so that no client is left
        // without an answer.
        if (_queue.empty()) return;
        task = std::move(_queue.front());
        _queue.pop_front();
        _room.notify_one();
      }
      task();
    }
  }

  const std::size_t _maxQueued;
  std::mutex _mutex;
  std::condition_variable _work, _room;
  std::deque<std::function<void()>> _queue;
  std::vector<std::thread> _threads;
  bool _closing = false;
};

// ---- the session -------------------------------------------------------------

// A request for the session's thread, answered through `answer`.
struct Job {
  enum class Kind { Command, Stop } kind = Kind::Command;
  std::string text;
  std::promise<std::pair<int, std::string>> answer;  // HTTP status, JSON body
};

json Error(const std::string& message) { return {{"error", message}}; }

// A status by its name, or in hexadecimal when it has none.
std::string NameOf(HRESULT status) {
  const char* name = StatusName(status);
  return *name ? name : HexStatus(status);
}

// A command's status in one word: "exception" when one escaped, else the
// first failed call's status name, else "not called" when a call could not
// be made, else the first call's ("S_OK" for a command without calls).
std::string StatusOf(const Outcome& outcome) {
  if (outcome.threw) return "exception";
  for (const Call& call : outcome.calls)
    if (call.ran && call.status < 0) return NameOf(call.status);
  for (const Call& call : outcome.calls)
    if (!call.ran) return "not called";
  return outcome.calls.empty() ? "S_OK" : NameOf(outcome.calls.front().status);
}

class Session {
 public:
  Session(LiveScene& live, const ServeLimits& limits) : _live(live), _limits(limits) {
    _looks = live.scene.DisplayAll();
    _page = MakeLivePage(live.title, live.scene, live.structure, {{"before", _looks, ""}},
                         live.loaded.pageGeometry);
    _state = State("before");
    Publish();
  }

  const std::string& Page() const { return _page.html; }

  // From any thread: false when the queue is full or the session ends.
  bool Post(std::shared_ptr<Job> job) {
    std::lock_guard lock(_queueMutex);
    if (_ending || _queue.size() >= _limits.maxPending) return false;
    _queue.push_back(std::move(job));
    _queued.notify_one();
    return true;
  }

  // On the session's thread: applies the requests in the order they came
  // until a stop.
  void Run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(_queueMutex);
        _queued.wait(lock, [this] { return !_queue.empty(); });
        job = std::move(_queue.front());
        _queue.pop_front();
      }
      if (job->kind == Job::Kind::Stop) {
        Close();
        job->answer.set_value({200, json{{"stopping", true}, {"version", _version}}.dump()});
        return;
      }
      job->answer.set_value(Apply(job->text));
    }
  }

  // What a page polls for: nothing new, or the state and the history.
  std::string Poll(std::int64_t since) const {
    std::lock_guard lock(_publishedMutex);
    if (since == static_cast<std::int64_t>(_publishedVersion) && !_stopping)
      return json{{"version", _publishedVersion}}.dump();
    return _published;
  }

  void Stopping() {
    std::lock_guard lock(_publishedMutex);
    _stopping = true;
    json all = json::parse(_published);
    all["stopping"] = true;
    _published = all.dump();
  }

  const SessionEnd& End() const { return _end; }

  // After a failure of the session's own: whatever waits is answered.
  void Abandon() { Close(); }

 private:
  // Nothing is taken any more; what waits is answered.
  void Close() {
    std::deque<std::shared_ptr<Job>> left;
    {
      std::lock_guard lock(_queueMutex);
      _ending = true;
      left.swap(_queue);
    }
    for (auto& job : left) job->answer.set_value({503, Error("the session is ending").dump()});
    Stopping();
  }

  json State(const std::string& title) const {
    return {{"title", title},
            {"looks", PageLooks(_live.scene, _live.structure, _page.placed, _looks)},
            {"version", _version}};
  }

  void Publish() {
    json history = json::array();
    for (const json& entry : _history) history.push_back(entry);
    const std::string text = json{
        {"version", _version},
        {"state", _state},
        {"history", std::move(history)},
        {"stopping", false}}.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(_publishedMutex);
    _published = text;
    _publishedVersion = _version;
  }

  std::pair<int, std::string> Apply(const std::string& text) {
    const std::string origin = "request " + std::to_string(++_requests);
    std::vector<Command> commands;
    try {
      commands.push_back(
          ParseCommand({text, origin}, _live.loaded.product, _live.loaded.occurrencesOf));
    } catch (const InputError& error) {
      // Refused as the command line refuses it: nothing is applied.
      return {400, Error(error.what()).dump(-1, ' ', false, json::error_handler_t::replace)};
    }
    PrepareCommands(commands, _live.scene);
    const Command& command = commands.front();
    const Outcome outcome = RunCommand(command, _live.scene, _live.service, true, kCallProducts);
    // The host's record of the notifications is for its tests; kept, it would
    // grow with every request of a long session.
    _live.scene.ClearEvents();
    Looks now = _live.scene.DisplayAll();
    ++_end.commandsRun;
    if (outcome.threw && !_end.exception) {
      _end.exception = true;
      _end.exceptionCommand = text;
      _end.exceptionWhat = outcome.exception;
    }

    json changed = json::array();
    const json looks = PageLooks(_live.scene, _live.structure, _page.placed, now);
    for (std::size_t row = 0; row < _page.placed.rows.size(); ++row) {
      const std::size_t node = std::size_t(_page.placed.rows[row]);
      if (now[node] == _looks[node]) continue;
      changed.push_back(
          {{"row", row}, {"name", _live.scene.Name(int(node))}, {"look", looks[row]}});
    }
    _looks = std::move(now);
    ++_version;

    json calls = json::array();
    for (std::size_t i = 0; i < outcome.calls.size() && i < kTraceLines; ++i) {
      const Call& call = outcome.calls[i];
      calls.push_back({{"call", call.what},
                       {"ran", call.ran},
                       {"status", call.ran ? HexStatus(call.status) : ""},
                       {"name", call.ran ? NameOf(call.status) : "not called"},
                       {"note", call.note}});
    }
    const std::string status = StatusOf(outcome);

    _state = State("after " + text);
    _state["outcome"] = DescribeOutcome(outcome);
    _history.push_back({{"version", _version},
                        {"command", text},
                        {"status", status},
                        {"exception", outcome.threw ? json(outcome.exception) : json()}});
    while (_history.size() > _limits.historyShown) _history.pop_front();
    Publish();

    json answer = {{"version", _version},
                   {"command", text},
                   {"status", status},
                   {"calls", std::move(calls)},
                   {"callsOmitted",
                    outcome.calls.size() > kTraceLines ? outcome.calls.size() - kTraceLines : 0},
                   {"exception", outcome.threw ? json(outcome.exception) : json()},
                   {"changed", std::move(changed)},
                   {"state", _state},
                   {"trace", outcome.trace},
                   {"traceOmitted", outcome.traceOmitted}};
    return {200, answer.dump(-1, ' ', false, json::error_handler_t::replace)};
  }

  LiveScene& _live;
  const ServeLimits& _limits;
  LivePage _page;
  Looks _looks;
  json _state;
  std::deque<json> _history;
  std::uint64_t _version = 0;
  int _requests = 0;
  SessionEnd _end;

  std::mutex _queueMutex;
  std::condition_variable _queued;
  std::deque<std::shared_ptr<Job>> _queue;
  bool _ending = false;

  mutable std::mutex _publishedMutex;
  std::string _published;
  std::uint64_t _publishedVersion = 0;
  bool _stopping = false;
};

// ---- the server --------------------------------------------------------------

constexpr const char* kTokenHeader = "X-Ghosting-Token";
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct Route {
  const char* path;
  const char* method;
};
constexpr Route kRoutes[] = {
    {"/", "GET"}, {"/api/state", "GET"}, {"/api/command", "POST"}, {"/api/stop", "POST"}};

class Server : public LiveServer {
 public:
  Server(const ListenAddress& address, const ServeLimits& limits)
      : _address(address), _limits(limits), _token(NewToken()) {}

  void Bind() {
    _http.new_task_queue = [this] {
      return new BoundedWorkers(_limits.workers, _limits.maxConnections);
    };
    // An answer goes out at once, not behind the ACK of its headers: set on
    // the listening socket, which the connections inherit.
    _http.set_tcp_nodelay(true);
    // The listening socket's own options: the address may be taken again at
    // once after a session (SO_REUSEADDR), but never shared with another
    // process listening beside us (no SO_REUSEPORT).
    _http.set_socket_options([this](socket_t socket) {
      const int yes = 1;
      setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      _listening = socket;
    });
    errno = 0;
    if (_address.port == 0) {
      const int port = _http.bind_to_any_port(_address.host);
      if (port > 0) _port = port;
    } else if (_http.bind_to_port(_address.host, _address.port)) {
      _port = _address.port;
    }
    if (_port == 0) {
      const int error = errno;
      throw InputError("--serve: cannot listen on " + HostPort(_address.host, _address.port) +
                       (error ? std::string(": ") + std::strerror(error) : std::string()));
    }
    // A burst waits in the kernel's accept queue until the server takes it:
    // a longer one than the library's.
    if (_listening >= 0) ::listen(_listening, _limits.listenBacklog);
    for (const std::string& name : _address.loopback
                                       ? std::vector<std::string>{"127.0.0.1", "localhost", "::1"}
                                       : std::vector<std::string>{}) {
      _hosts.insert(HostPort(name, _port));
    }
    _hosts.insert(HostPort(_address.host, _port));
    _wildcard = _address.host == "0.0.0.0" || _address.host == "::";
  }

  SessionEnd Serve(LiveScene& live, std::ostream& announce, std::ostream& warn) override {
    // The signals that stop the session are taken by a thread of its own;
    // every thread started from here on leaves them to it.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    Session session(live, _limits);
    Configure(session);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::thread listener([this] { _http.listen_after_bind(); });
    std::atomic<bool> done{false};
    std::thread signals([&] {
      const timespec wait{0, 200'000'000};
      bool asked = false;
      while (!done) {
        if (!asked) asked = sigtimedwait(&stops, nullptr, &wait) >= 0;
        if (!asked) continue;
        auto job = std::make_shared<Job>();
        job->kind = Job::Kind::Stop;
        if (session.Post(job)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a full queue: again
      }
    });

    const std::string url = "http://" + HostPort(_address.host, _port) + "/?token=" + _token;
    if (!_address.loopback)
      warn << "ghosting-host: warning: serving on " << HostPort(_address.host, _port)
           << " exposes the live session (the scene, and every operation of the plug-in on it) "
              "to whoever can reach that address; only the token in the address keeps them out\n"
           << std::flush;
    announce << "live session: open " << url << " (Ctrl-C stops it)\n" << std::flush;

    std::exception_ptr failed;
    try {
      session.Run();  // until a stop: the requests, one at a time
    } catch (...) {
      // Ghosting-host's own failure: the server still ends before the run's
      // teardown, which the caller makes and reports.
      failed = std::current_exception();
      session.Abandon();
    }
    _http.stop();
    listener.join();
    done = true;
    signals.join();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (failed) std::rethrow_exception(failed);
    return session.End();
  }

 private:
  void Configure(Session& session) {
    _http.set_read_timeout(_limits.readTimeoutSeconds, 0);
    _http.set_write_timeout(_limits.writeTimeoutSeconds, 0);
    _http.set_keep_alive_timeout(_limits.keepAliveSeconds);
    _http.set_payload_max_length(_limits.maxBody);
    _http.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return Admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                          : httplib::Server::HandlerResponse::Handled;
        });
    _http.Get("/", [&session](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Security-Policy", kPagePolicy);
      response.set_content(session.Page(), "text/html; charset=utf-8");
    });
    _http.Get("/api/state",
              [&session](const httplib::Request& request, httplib::Response& response) {
                std::int64_t since = -1;
                if (request.has_param("since")) {
                  const auto value = ParseInteger(request.get_param_value("since"), -1, INT64_MAX);
                  if (!value) return Answer(response, 400, Error("since: not a version").dump());
                  since = *value;
                }
                Answer(response, 200, session.Poll(since));
              });
    _http.Post("/api/command",
               [&session](const httplib::Request& request, httplib::Response& response) {
                 const json body = json::parse(request.body, nullptr, false);
                 if (body.is_discarded() || !body.is_object() || !body.contains("command") ||
                     !body.at("command").is_string())
                   return Answer(response, 400,
                                 Error("the request is no JSON object {\"command\": TEXT}").dump());
                 auto job = std::make_shared<Job>();
                 job->text = body.at("command").get<std::string>();
                 Wait(session, job, response);
               });
    _http.Post("/api/stop", [&session](const httplib::Request&, httplib::Response& response) {
      auto job = std::make_shared<Job>();
      job->kind = Job::Kind::Stop;
      Wait(session, job, response);
    });
    _http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
      if (response.body.empty())
        response.set_content(
            Error(response.status == 413
                      ? "the request's body is too large"
                      : "the request was refused (HTTP " + std::to_string(response.status) + ")")
                .dump(),
            "application/json");
    });
    _http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
          Answer(response, 500, Error("the server failed on this request").dump());
        });
  }

  static void Wait(Session& session, const std::shared_ptr<Job>& job, httplib::Response& response) {
    auto answer = job->answer.get_future();
    if (!session.Post(job))
      return Answer(response, 503,
                    Error("the session is busy (too many requests wait) or ending").dump());
    const auto [status, body] = answer.get();
    Answer(response, status, body);
  }

  static void Answer(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body, "application/json");
  }

  // Who calls, and for what: refused here is refused before its body is read.
  bool Admit(const httplib::Request& request, httplib::Response& response) const {
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    const auto refuse = [&response](int status, const std::string& why) {
      response.set_header("Connection", "close");
      Answer(response, status, Error(why).dump());
      return false;
    };
    // A name that resolves to this machine only by a rebinding trick is
    // refused, as is a page of another origin.
    if (!OwnHost(request.get_header_value("Host")))
      return refuse(403, "this server answers only to its own address");
    if (request.has_header("Origin") && !OwnHost(ForeignOrSelf(request.get_header_value("Origin"))))
      return refuse(403, "requests from another origin are refused");
    const Route* route = nullptr;
    bool known = false;
    for (const Route& candidate : kRoutes) {
      if (request.path != candidate.path) continue;
      known = true;
      if (request.method == candidate.method ||
          (request.method == "HEAD" && std::strcmp(candidate.method, "GET") == 0))
        route = &candidate;
    }
    if (!known) return refuse(404, "no such page");
    if (!route) {
      for (const Route& candidate : kRoutes)
        if (request.path == candidate.path) response.set_header("Allow", candidate.method);
      return refuse(405, "not served by " + request.method);
    }
    const std::string given = request.path == "/" ? request.get_param_value("token")
                                                  : request.get_header_value(kTokenHeader);
    if (!SameToken(given, _token)) return refuse(403, "the session's token is missing or wrong");
    return true;
  }

  // HOST:PORT names this server: a loopback name or the address it was
  // given; on every interface (0.0.0.0, ::), any address literal, never a
  // name that DNS could rebind.
  bool OwnHost(const std::string& hostPort) const {
    if (_hosts.count(hostPort)) return true;
    if (!_wildcard) return false;
    const std::string suffix = ":" + std::to_string(_port);
    if (hostPort.size() <= suffix.size() ||
        hostPort.compare(hostPort.size() - suffix.size(), suffix.size(), suffix) != 0)
      return false;
    std::string name = hostPort.substr(0, hostPort.size() - suffix.size());
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, name.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  }

  // "http://HOST:PORT" gives "HOST:PORT"; any other origin gives "".
  static std::string ForeignOrSelf(const std::string& origin) {
    constexpr std::string_view scheme = "http://";
    return origin.compare(0, scheme.size(), scheme) == 0 ? origin.substr(scheme.size()) : "";
  }

  const ListenAddress _address;
  const ServeLimits _limits;
  const std::string _token;
  int _port = 0;
  int _listening = -1;           // the listening socket
  std::set<std::string> _hosts;  // HOST:PORT as a Host header names this server
  bool _wildcard = false;        // listening on every interface
  httplib::Server _http;
};

}  // namespace

ListenAddress ParseListenAddress(const std::string& text) {
  ListenAddress address;
  std::string port = text;
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    else if (IsV6(host))
      throw InputError("--serve: write an IPv6 address in brackets, as [::1]:PORT");
    if (host == "localhost") host = "127.0.0.1";
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, host.c_str(), &v6) != 1)
      throw InputError("--serve: '" + Printable(host) +
                       "' is not an IP address (give one, or localhost)");
    address.host = host;
    address.given = true;
    address.loopback = Loopback(host);
  }
  const auto number = ParseInteger(port, 0, 65535);
  if (!number) throw InputError("--serve: '" + Printable(port) + "' is not a port from 0 to 65535");
  address.port = static_cast<int>(*number);
  return address;
}

std::unique_ptr<LiveServer> LiveServer::Bind(const ListenAddress& address,
                                             const ServeLimits& limits) {
  auto server = std::make_unique<Server>(address, limits);
  server->Bind();
  return server;
}

}  // namespace ghostinghost
