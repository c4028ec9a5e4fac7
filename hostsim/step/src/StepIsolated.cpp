// Reading a STEP file in a child process: Open CASCADE's translation can
// crash on a damaged file, and a file from outside must never take the
// reading process down with it. The child reads the file as LoadStepScene
// does and hands the result back through an unnamed temporary file in a
// format of our own; the parent checks every count and index against what it
// has read before it believes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "velhost/StepScene.h"

namespace velhost {
namespace {

// Encode writes these eight bytes first and Decode compares them before it reads anything else.
// Both ends run the same program image, one forked from the other, so values cross as raw bytes in
// the machine's own layout, with no handling of byte order or padding.
constexpr char kMagic[8] = {'K', 'E', 'P', 'S', 'T', 'E', 'P', '1'};
// Exit statuses of the child besides 0 (the scene follows).
constexpr int kChildRefused = 3;  // the reader refused the file: the reason follows
constexpr int kChildBroken = 4;   // the result could not be handed back

// Each Put overload has its counterpart in Reader, and the two must change together: the bytes
// carry no tags, so a mismatch shifts everything that follows.
class Writer {
 public:
  template <typename T>
  void Put(const T& value) {
    // Copying the bytes of a value that owns memory, such as a string or a vector, would hand over
    // a pointer that means nothing to the reader. Such types need an overload below or they fail
    // to compile here.
    static_assert(std::is_trivially_copyable_v<T>);
    _bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void Put(const std::string& text) {
    // The length goes first, as eight bytes: "ab" takes 8 + 2 = 10 bytes and an empty string takes
    // 8.
    Put(std::uint64_t(text.size()));
    _bytes += text;
  }
  void Put(const std::vector<StepTriangle>& triangles) {
    Put(std::uint64_t(triangles.size()));
    for (const StepTriangle& triangle : triangles) Put(triangle);
  }
  // A flag byte, then the colour only if there is one. Without this overload the template would
  // accept the optional, which is trivially copyable too, and write a layout that Reader::Colour
  // does not read.
  void Put(const std::optional<Rgb>& colour) {
    Put(std::uint8_t(colour.has_value()));
    if (colour) Put(*colour);
  }
  void Put(const std::vector<int>& values) {
    Put(std::uint64_t(values.size()));
    for (int value : values) Put(value);
  }
  const std::string& Bytes() const { return _bytes; }

 private:
  std::string _bytes;
};

class Reader {
 public:
  // Keeps a reference, not a copy: the bytes must outlive the reader.
  explicit Reader(const std::string& bytes) : _bytes(bytes) {}

  template <typename T>
  T Get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    Need(sizeof value);
    // Copied rather than read through a cast pointer, since text of any length may have left the
    // position unaligned for T.
    std::memcpy(&value, _bytes.data() + _pos, sizeof value);
    _pos += sizeof value;
    return value;
  }
  // A count of items of at least `itemBytes` each: never more than what is left.
  std::size_t Count(std::size_t itemBytes) {
    const auto count = Get<std::uint64_t>();
    // Dividing what is left, rather than multiplying the count, keeps a huge count from
    // overflowing past the test. With 100 bytes left and items of 16, a count of 6 passes and 7 is
    // damaged. Callers allocate by this count, so it has to be bounded first.
    if (count > (_bytes.size() - _pos) / std::max<std::size_t>(itemBytes, 1)) Damaged();
    return std::size_t(count);
  }
  std::string Text() {
    const std::size_t size = Count(1);
    std::string text = _bytes.substr(_pos, size);
    _pos += size;
    return text;
  }
  std::vector<StepTriangle> Triangles() {
    std::vector<StepTriangle> triangles(Count(sizeof(StepTriangle)));
    for (StepTriangle& triangle : triangles) triangle = Get<StepTriangle>();
    return triangles;
  }
  std::optional<Rgb> Colour() {
    if (Get<std::uint8_t>() == 0) return std::nullopt;
    return Get<Rgb>();
  }
  std::vector<int> Ints() {
    std::vector<int> values(Count(sizeof(int)));
    for (int& value : values) value = Get<int>();
    return values;
  }
  bool AtEnd() const { return _pos == _bytes.size(); }
  [[noreturn]] static void Damaged() { throw std::runtime_error("damaged result"); }

 private:
  void Need(std::size_t size) const {
    // The subtraction cannot wrap: the position moves only after Need or Count has found enough
    // bytes, so it never passes the end.
    if (_bytes.size() - _pos < size) Damaged();
  }
  const std::string& _bytes;
  std::size_t _pos = 0;
};

// The order and the types of these calls are the format. Decode repeats them one by one, so a
// field added here must be read at the same place there.
std::string Encode(const StepScene& scene) {
  Writer out;
  for (char c : kMagic) out.Put(c);
  out.Put(std::uint64_t(scene.description.nodes.size()));
  for (const NodeDescription& node : scene.description.nodes) {
    out.Put(node.name);
    out.Put(node.type);
    out.Put(node.parent);
    out.Put(std::uint8_t(node.geometry));
    out.Put(std::int32_t(node.rep));
    out.Put(node.material);
    out.Put(node.inheritanceWord);
    out.Put(node.repValue);
    out.Put(node.pick);
    out.Put(node.opacity);
    out.Put(node.show);
    out.Put(node.missing);
    out.Put(std::uint8_t(node.implNull));
    out.Put(std::uint8_t(node.listed));
    out.Put(node.navEntityStatus);
    out.Put(std::uint8_t(node.navEntityNull));
    out.Put(node.listChildrenStatus);
    out.Put(node.nullChildren);
    out.Put(node.extraChildren);
  }
  out.Put(scene.description.shuffleSeed);
  out.Put(std::uint64_t(scene.references.size()));
  for (const StepReference& reference : scene.references) {
    out.Put(reference.name);
    out.Put(reference.node);
    out.Put(std::uint8_t(reference.assembly));
    out.Put(reference.colour);
    out.Put(reference.instances);
    out.Put(reference.triangles);
  }
  out.Put(std::uint64_t(scene.instances.size()));
  for (const StepInstance& instance : scene.instances) {
    out.Put(instance.name);
    out.Put(instance.node);
    out.Put(instance.parent);
    out.Put(instance.reference);
  }
  out.Put(std::uint64_t(scene.occurrences.size()));
  for (const StepOccurrence& occurrence : scene.occurrences) {
    out.Put(occurrence.node);
    out.Put(occurrence.parent);
    out.Put(occurrence.reference);
    out.Put(occurrence.instance);
    out.Put(occurrence.triangles);
    out.Put(occurrence.placement);
  }
  out.Put(scene.simplified);
  return out.Bytes();
}

// An index into a table of `size`, or -1 where -1 is allowed.
int Index(int value, std::size_t size, bool orNone) {
  // For a table of 5, the values 0 to 4 pass, and -1 only with `orNone`. The sign is tested before
  // the cast, which would turn a negative value into a huge one.
  if ((orNone && value == -1) || (value >= 0 && std::size_t(value) < size)) return value;
  Reader::Damaged();
}

StepScene Decode(const std::string& bytes) {
  Reader in(bytes);
  for (char c : kMagic)
    if (in.Get<char>() != c) Reader::Damaged();
  StepScene scene;
  auto& nodes = scene.description.nodes;
  // 16 is a lower bound on a node's encoded size: its two strings alone carry eight bytes of
  // length each. It must not exceed the smallest real record, or good results would be refused.
  // The table gets its full size before the loop so that a parent can be checked against all
  // nodes, not just those already read.
  nodes.resize(in.Count(16));
  for (NodeDescription& node : nodes) {
    node.name = in.Text();
    node.type = in.Text();
    node.parent = Index(in.Get<int>(), nodes.size(), true);
    node.geometry = in.Get<std::uint8_t>() != 0;
    const auto rep = in.Get<std::int32_t>();
    // Checked as a number before it becomes an enum value; the test relies on None being the
    // lowest RepKind and Surfacic the highest.
    if (rep < int(RepKind::None) || rep > int(RepKind::Surfacic)) Reader::Damaged();
    node.rep = RepKind(rep);
    node.material = in.Colour();
    node.inheritanceWord = in.Get<unsigned>();
    node.repValue = in.Get<int>();
    node.pick = in.Get<int>();
    node.opacity = in.Get<unsigned>();
    node.show = in.Get<int>();
    node.missing = in.Get<unsigned>();
    node.implNull = in.Get<std::uint8_t>() != 0;
    node.listed = in.Get<std::uint8_t>() != 0;
    node.navEntityStatus = in.Get<HRESULT>();
    node.navEntityNull = in.Get<std::uint8_t>() != 0;
    node.listChildrenStatus = in.Get<HRESULT>();
    node.nullChildren = in.Get<int>();
    node.extraChildren = in.Ints();
    for (int child : node.extraChildren) Index(child, nodes.size(), false);
  }
  scene.description.shuffleSeed = in.Get<std::uint64_t>();
  scene.references.resize(in.Count(16));
  for (StepReference& reference : scene.references) {
    reference.name = in.Text();
    reference.node = Index(in.Get<int>(), nodes.size(), true);
    reference.assembly = in.Get<std::uint8_t>() != 0;
    reference.colour = in.Colour();
    reference.instances = in.Ints();
    reference.triangles = in.Triangles();
  }
  scene.instances.resize(in.Count(16));
  for (StepInstance& instance : scene.instances) {
    instance.name = in.Text();
    instance.node = Index(in.Get<int>(), nodes.size(), true);
    instance.parent = Index(in.Get<int>(), scene.references.size(), false);
    instance.reference = Index(in.Get<int>(), scene.references.size(), false);
  }
  // The references come before the instances in the bytes, so their instance indices can only be
  // checked once the instance table has its size.
  for (const StepReference& reference : scene.references)
    for (int use : reference.instances) Index(use, scene.instances.size(), false);
  scene.occurrences.resize(in.Count(16));
  for (StepOccurrence& occurrence : scene.occurrences) {
    occurrence.node = Index(in.Get<int>(), nodes.size(), false);
    occurrence.parent = Index(in.Get<int>(), scene.occurrences.size(), true);
    occurrence.reference = Index(in.Get<int>(), scene.references.size(), false);
    occurrence.instance = Index(in.Get<int>(), scene.instances.size(), true);
    occurrence.triangles = in.Triangles();
    occurrence.placement = in.Get<std::array<float, 12>>();
  }
  // The reader gives each occurrence a node of its own, and adds more nodes for references and
  // instances, so there can never be more occurrences than nodes.
  if (scene.occurrences.size() > nodes.size()) Reader::Damaged();
  scene.simplified = in.Text();
  // Bytes left over mean that the two ends disagree about the format, even if every value so far
  // was in range.
  if (!in.AtEnd()) Reader::Damaged();
  return scene;
}

// write may take fewer bytes than it was given, so the loop goes on from what is done. An
// interrupted call is repeated; a result of zero counts as failure, as repeating it might never
// end.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += std::size_t(written);
  }
  return true;
}

// Must stay the same text as the start of LoadStepSceneBy's errors: ReadInChild strips it by
// comparing, and the parent puts it back. If they differed, the message would name the file twice.
std::string Failed(const std::string& path) { return "cannot load STEP file '" + path + "': "; }

// The child's end, waited for until `seconds` have passed since it started;
// then it is killed. False when it was killed for the time (or lost).
bool WaitFor(pid_t child, int seconds, int& status, bool& lost) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The pauses run 1, 2, 4, 8, 16 and then 20 ms, so a small file is answered quickly while a long
  // reading costs few wake-ups.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t waited = ::waitpid(child, &status, WNOHANG);
    if (waited == child) return true;
    if (waited < 0 && errno != EINTR) {
      // waitpid can fail when the child was already reaped elsewhere in the process. This also
      // returns true, with `status` holding nothing of use, so the caller has to test `lost`
      // before it looks at the status.
      lost = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  pid_t waited = 0;
  // SIGKILL cannot be caught, so this wait is short; it collects the child, which would otherwise
  // remain as a zombie.
  do waited = ::waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  return false;
}

// In the child: read, hand back, and leave without running the parent's
// exit handlers (its leak checks, its buffered output).
[[noreturn]] void ReadInChild(const std::string& path, int fd) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  int status = kChildBroken;
  try {
    StepScene scene;
    std::string error;
    // A refusal hands back its reason alone: the parent, which knows the
    // path, says which file it was (a path may hold anything, a line break
    // among others, and be as long as the system allows).
    const std::string failed = Failed(path);
    // The exit status tells the parent what the file holds: a scene for 0, a reason for
    // kChildRefused. The rfind from position 0 tests whether the error starts with the prefix.
    if (LoadStepScene(path, scene, error))
      status = WriteAll(fd, Encode(scene)) ? 0 : kChildBroken;
    else
      status = WriteAll(fd, error.rfind(failed, 0) == 0 ? error.substr(failed.size()) : error)
                   ? kChildRefused
                   : kChildBroken;
  } catch (...) {
    // No exception may leave this function, or the child would carry on in its copy of the
    // parent's code.
    status = kChildBroken;
  }
  ::_exit(status);
}

bool ReadBack(int fd, std::size_t limit, std::string& bytes) {
  struct stat info {};
  // The size is tested before the buffer is made, so an oversized result costs no memory.
  if (::fstat(fd, &info) != 0 || info.st_size < 0 || std::uint64_t(info.st_size) > limit)
    return false;
  bytes.resize(std::size_t(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The descriptor shares its file offset with the child, whose writes left it at the end; pread
    // takes its own offset and starts from 0.
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += std::size_t(got);
  }
  return true;
}

}  // namespace

bool LoadStepSceneIsolated(const std::string& path, StepScene& out, std::string& error,
                           const std::function<void()>& started, int seconds) {
  // Cleared first, so that every failure below leaves an empty scene.
  out = StepScene{};
  const std::string failed = Failed(path);
  std::FILE* handover = std::tmpfile();
  if (handover == nullptr) {
    error = failed + "no temporary file for the reader: " + std::strerror(errno);
    return false;
  }
  const int fd = ::fileno(handover);
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child < 0) {
    // The message is made before fclose, which may change errno.
    error = failed + "the reader could not be started: " + std::strerror(errno);
    std::fclose(handover);
    return false;
  }
  if (child == 0) ReadInChild(path, fd);
  // Runs in the parent only. The time limit starts in WaitFor, after this call returns.
  if (started) started();
  int status = 0;
  bool lost = false;
  const bool inTime = WaitFor(child, seconds, status, lost);
  std::string bytes;
  // The file is read only when the child ended by itself and its status is known; it is then
  // closed once, for all outcomes.
  const bool readBack = inTime && !lost && ReadBack(fd, kMaxStepHandover, bytes);
  std::fclose(handover);
  if (!inTime) {
    error = failed + "the reader took longer than " + std::to_string(seconds) + " s";
    return false;
  }
  if (lost) {
    error = failed + "the reader was lost";
    return false;
  }
  if (WIFSIGNALED(status)) {
    error = failed + "the reader failed on it (signal " + std::to_string(WTERMSIG(status)) + ")";
    return false;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A reason is passed on only if it is a single, non-empty line under 4096 bytes. Otherwise the
  // message falls back to the exit status below.
  if (code == kChildRefused && readBack && !bytes.empty() && bytes.size() < 4096 &&
      bytes.find('\n') == std::string::npos) {
    error = failed + bytes;
    return false;
  }
  if (code != 0) {
    error = failed + "the reader failed on it (exit status " + std::to_string(code) + ")";
    return false;
  }
  if (!readBack) {
    error = failed + "the reader's result is larger than " +
            std::to_string(kMaxStepHandover >> 20) + " MiB";
    return false;
  }
  try {
    // Damaged counts and indices throw, and so does an allocation that fails; either ends as an
    // ordinary error with an empty scene.
    out = Decode(bytes);
  } catch (const std::exception&) {
    out = StepScene{};
    error = failed + "the reader handed back a damaged result";
    return false;
  }
  return true;
}

}  // namespace velhost
