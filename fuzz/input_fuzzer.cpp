// libFuzzer target for what ghosting-host reads from a person: a scene file,
// then a script of commands checked against that scene (InputCase.h).
// Whatever the input holds, reading it succeeds or is bad input; anything
// else (another exception, a crash, a leak, a read out of bounds) is a fault
// the fuzzer reports. Its seeds are in input-corpus/ and are replayed by the
// ordinary tests (tests/ghosting-host/input_corpus_test.cpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "InputCase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ghostinghost::ReadInputCase(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
