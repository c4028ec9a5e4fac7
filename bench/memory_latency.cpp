// The machine's own memory, as every benchmark meets it: the time of one
// load that waits for the one before (a chase through a random cycle of the
// cache lines of a region far larger than the caches), for every window of
// 200 000 loads. On a shared or virtual machine it drifts over seconds, so
// that repetitions of a benchmark taken seconds apart meet memories that
// differ; this shows by how much.
//
//   kepmrl_memory_latency [--mib N] [--seconds S]
//
// --mib N      the region, in MiB, 1 to 65536 (default 512)
// --seconds S  how long to chase, 1 to 3600 (default 30)
// Prints one line a window, "<seconds since the start> <ns a load>", then
// the least, the tenth percentile, the median, the ninetieth and the most.
// Exit status: 0 done, 1 no memory for the region, 2 a bad argument.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kWordsALine = kLine / sizeof(std::uint64_t);
constexpr int kLoadsAWindow = 200000;

bool ParseBetween(const std::string& text, long low, long high, long& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && value >= low && value <= high;
}

int Run(int argc, char** argv) {
  long mib = 512;
  long seconds = 30;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const bool sized = argument == "--mib";
    if ((sized || argument == "--seconds") && index + 1 < argc) {
      const std::string value = argv[++index];
      if (!(sized ? ParseBetween(value, 1, 65536, mib) : ParseBetween(value, 1, 3600, seconds))) {
        std::fprintf(stderr, "kepmrl_memory_latency: %s takes %s, not '%s'\n", argument.c_str(),
                     sized ? "1 to 65536" : "1 to 3600", value.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "kepmrl_memory_latency: unknown argument '%s' (see the source's head)\n",
                   argument.c_str());
      return 2;
    }
  }

  // Every line holds, in its first word, the index of the line after it in
  // one cycle through all of them, in a random order.
  const std::size_t lines = std::size_t(mib) * 1024 * 1024 / kLine;
  std::vector<std::uint64_t> region(lines * kWordsALine);
  {
    std::vector<std::uint32_t> order(lines);
    for (std::size_t line = 0; line < lines; ++line) order[line] = std::uint32_t(line);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
    for (std::size_t line = 0; line < lines; ++line)
      region[std::size_t(order[line]) * kWordsALine] = order[(line + 1) % lines];
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::seconds(seconds);
  std::vector<double> windows;
  std::uint64_t at = 0;
  for (Clock::time_point now = start; now < stop;) {
    for (int load = 0; load < kLoadsAWindow; ++load) at = region[at * kWordsALine];
    const Clock::time_point then = Clock::now();
    const double nanoseconds =
        std::chrono::duration<double, std::nano>(then - now).count() / kLoadsAWindow;
    std::printf("%.1f %.1f\n", std::chrono::duration<double>(then - start).count(), nanoseconds);
    windows.push_back(nanoseconds);
    now = then;
  }
  std::sort(windows.begin(), windows.end());
  const auto share = [&](double part) {
    return windows[std::min(windows.size() - 1, std::size_t(part * double(windows.size())))];
  };
  std::printf(
      "ns a load over %zu windows: least %.1f, tenth %.1f, median %.1f, ninetieth %.1f, most "
      "%.1f\n",
      windows.size(), windows.front(), share(0.1), share(0.5), share(0.9), windows.back());
  // Where the chase ended is kept, so that the compiler keeps the chase.
  volatile std::uint64_t end = at;
  (void)end;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kepmrl_memory_latency: no memory for the region\n");
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kepmrl_memory_latency: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "kepmrl_memory_latency: unexpected failure\n");
  }
  return 1;
}
