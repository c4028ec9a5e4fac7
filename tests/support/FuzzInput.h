#pragma once
// FuzzInput: turns a string of bytes into a small scene and a sequence of
// steps for the SequenceRunner: which operations, with which arguments, and
// which host calls fail. The fuzzer and the replay of its corpus by the
// ordinary tests decode with this one reader, so that an input means the
// same to both. Every byte string decodes to something; a string that runs
// out reads as zeros.
//
// A string that starts with the two bytes F0 0D draws, besides, the faults
// that a real host has beyond a call failing outright: listings handed back
// with a failure, memory running out in the plug-in's own allocations and in
// the host's list growth, render-map pushes, withdrawals and Disable failing
// (in a destruction too), two failing calls in one step. Without the mark a
// string means what it meant before these were drawn, so that the corpus
// keeps its meaning.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/SequenceRunner.h"
#include "velhost/Faults.h"
#include "velhost/Scene.h"

namespace kepmrl::test {

struct FuzzCase {
  velhost::SceneDescription scene;
  std::vector<Step> steps;
  std::optional<velhost::Fault> cleanupFault;  // armed while everything is undone
};

FuzzCase DecodeFuzzInput(const std::uint8_t* data, std::size_t size);

// Plays the case on a fresh scene; an empty text when the plug-in kept to
// the model (until a fault was reached) and to its promises (throughout).
std::string PlayFuzzCase(const FuzzCase& fuzzCase, bool legacy);

}  // namespace kepmrl::test
