#pragma once
// The call record: what a host application sees of the host calls a module
// makes, and the names objects go by in it. Only calls that come from outside
// the host are counted: calls the host makes to itself, while serving one,
// are not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VELRuntime.h"
#include "velhost/Ops.h"

namespace velhost {

struct HostCall {
  Op op;
  std::string object;  // the object's name (see NameOf), or "" for static operations
  std::string args;    // key arguments, e.g. "type=8 geom=0" (empty when none)
};

// The call record: off until started. While on, every counted host call is
// appended in order, up to `keep` calls between two Takes; the calls past
// that (and any that no memory is left to record) are only counted, so that
// the record's memory stays bounded and recording never makes a call fail.
namespace record {
void Start(std::size_t keep = SIZE_MAX);
// A sample of the record, for runs too long to keep whole: of the calls
// counted from now on, those whose number (from 0) modulo `stride` is below
// `window` are kept, the others only counted. Windows of consecutive calls,
// so that a sample of two runs can be compared call by call.
void StartSampled(std::size_t window, std::size_t stride);
void Stop();
// Recording goes on after a Stop, the record and its numbering kept: what
// ran in between is left out as if it had not been made.
void Resume();
// The calls recorded since Start (or the last Take), and empties the record.
std::vector<HostCall> Take();
// The same, and how many calls were counted but not kept.
std::vector<HostCall> Take(std::uint64_t& dropped);
// The calls of `calls` whose operation is one of `ops`, in order, each as
// "Op object args" with the parts that are empty left out.
std::vector<std::string> Lines(const std::vector<HostCall>& calls, std::vector<Op> ops = {});
}  // namespace record

// The name under which an object shows in the record and in reports: a scene
// object's name, "ext:<object>" for an extension, "material#N", or
// "<class>#N" for any other object.
std::string NameOf(const VELBaseUnknown* object);

}  // namespace velhost
