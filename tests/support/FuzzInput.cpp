/*
 * Decodes a byte string, front to back through one Reader, into a scene and a list of steps, then
 * plays them. The order of reads is the format: nodes, shuffle seed, steps, clean-up fault. How
 * many bytes an item takes depends on bytes already read, so adding, dropping or moving a read
 * shifts the meaning of everything after it in stored inputs. Modulo and masks bring table indices
 * and node numbers into range, so decoding needs no error path.
 */
#include "support/FuzzInput.h"

#include <cstring>

namespace kepmrl::test {
namespace {

// Counts the NewService step that decoding puts first, so at most 47 steps come from the input.
constexpr int kMaxSteps = 48;
constexpr std::uint8_t kHostFaultsMark[] = {0xF0, 0x0D};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
  bool Done() const noexcept { return _at >= _size; }
  std::uint8_t Byte() noexcept { return _at < _size ? _data[_at++] : 0; }
  // Takes the first byte as the highest, then copies the bits, so that FF FF FF FF gives -1
  // without an out-of-range conversion.
  std::int32_t Int() noexcept {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    std::int32_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
  }

 private:
  const std::uint8_t* _data;
  std::size_t _size;
  std::size_t _at = 0;
};

// Picked by two bits, as are the opacities below: both tables must keep four entries.
const velhost::Rgb kColours[] = {
    {0.8f, 0.1f, 0.1f}, {0.1f, 0.6f, 0.2f}, {0.2f, 0.3f, 0.9f}, {0.9f, 0.8f, 0.1f}};
const unsigned kOpacities[] = {100, 75, 50, 25};

velhost::NodeDescription DecodeNode(Reader& in, int index, int size) {
  velhost::NodeDescription node;
  node.name = "N" + std::to_string(index);
  const std::uint8_t shape = in.Byte();
  const std::uint8_t look = in.Byte();
  // A parent comes earlier in the list, so parents form no cycle, and node 0 avoids a modulo by
  // zero. The same byte feeds the flags below: shape 0x38 at index 3 gives parent 56 % 3 = 2,
  // geometry, and colour 1.
  node.parent = index == 0 ? -1 : shape % index;
  node.geometry = (shape & 0x08) != 0;
  if (shape & 0x10) node.material = kColours[(shape >> 5) & 3];
  switch (look & 7) {
    case 5:
      node.missing = static_cast<unsigned>(velhost::Iface::ModelEvents);
      break;
    case 6:
      node.missing = static_cast<unsigned>(velhost::Iface::VisProperties);
      break;
    case 7:
      node.missing = static_cast<unsigned>(velhost::Iface::GeoVisu);
      break;
    default:
      break;
  }
  node.pick = (look >> 3) & 1;
  node.opacity = kOpacities[(look >> 4) & 3];
  if (look & 0x40) node.rep = (shape & 0x80) ? velhost::RepKind::Surfacic : velhost::RepKind::None;
  if (look & 0x80) {
    const std::uint8_t navigation = in.Byte();
    if ((navigation & 3) == 1) node.navEntityStatus = S_FALSE;
    if ((navigation & 3) == 2) node.navEntityStatus = E_FAIL;
    if ((navigation & 3) == 3) node.listChildrenStatus = E_FAIL;
    node.nullChildren = (navigation >> 2) & 1;
    // May name the node itself, an ancestor or a later node, so the listed children need not form
    // a tree.
    if (navigation & 0x08) node.extraChildren.push_back((navigation >> 4) % size);
    node.inheritanceWord = (navigation & 0x80) ? 0x5u << 23 | 3u : 0;
  }
  return node;
}

Target DecodeTarget(Reader& in, int size) {
  const std::uint8_t byte = in.Byte();
  Target target;
  // Runs from -1, no scene node, to size - 1. With size 4, byte 0x53 (83) gives node 83 % 5 - 1 =
  // 2 and pointer 5.
  target.node = byte % (size + 1) - 1;
  target.pointer = (byte >> 4) % 6;
  return target;
}

// 0xE0 and up: a fault of the first three kinds, at an operation below
// GlobalNew or at any (the corpus's first meaning, kept).
velhost::Fault DecodePlainFault(Reader& in, std::uint8_t byte) {
  velhost::Fault fault;
  fault.kind = static_cast<velhost::FaultKind>(byte % 3);
  fault.persistent = (byte & 0x08) != 0;
  fault.callNumber = 1 + in.Byte() % 96;
  const std::uint8_t op = in.Byte();
  if (op >= 0x80)
    fault.op = static_cast<velhost::Op>(op % static_cast<int>(velhost::Op::GlobalNew));
  return fault;
}

// 0xC0 to 0xDF: the faults a real host has besides, by the low three bits:
// a listing handed back in part or in all with a failure, the plug-in's own
// allocations or the host's list growth running out of memory, a render-map
// push or withdrawal failing with a status, a withdrawal or Disable
// throwing (also inside a destruction), or two failing calls in one step.
void DecodeHostFault(Reader& in, std::uint8_t byte, Step& step) {
  static constexpr velhost::Op kFills[] = {velhost::Op::GetNavEntity,
                                           velhost::Op::ListChildEntities,
                                           velhost::Op::GetAllVizOccurrenceDescendants};
  // Chooses the operation in cases 2, 4 and 5; the other cases ignore it.
  const bool variant = (byte & 0x10) != 0;
  velhost::Fault fault;
  fault.persistent = (byte & 0x08) != 0;
  fault.callNumber = 1 + in.Byte() % 96;
  switch (byte & 7) {
    case 0:
    case 1: {
      fault.kind =
          (byte & 7) == 0 ? velhost::FaultKind::PartThenStatus : velhost::FaultKind::AllThenStatus;
      const std::uint8_t op = in.Byte();
      if (op >= 0x80) fault.op = kFills[op % 3];
      break;
    }
    case 2:
      fault.op = variant ? velhost::Op::HostListGrowth : velhost::Op::GlobalNew;
      break;
    case 3:
      fault.op = velhost::Op::HostListGrowth;
      fault.callNumber = 1 + fault.callNumber % 4;  // a few children in, mostly
      break;
    case 4:
      fault.kind = velhost::FaultKind::Status;
      fault.op = variant ? velhost::Op::RenderMapPushType : velhost::Op::RenderMapPopType;
      break;
    case 5:
      fault.op = variant ? velhost::Op::RenderMapDisable : velhost::Op::RenderMapPopType;
      break;
    default: {
      // Two faults: this one of the first three kinds at any call, and the
      // one that follows, of any kind.
      fault.kind = static_cast<velhost::FaultKind>(byte % 3);
      Step also;
      const std::uint8_t next = in.Byte();
      if (next >= 0xE0)
        also.fault = DecodePlainFault(in, next);
      else if (next >= 0xC0 && (next & 7) < 6)
        DecodeHostFault(in, next, also);
      if (also.fault) step.alsoFault = also.fault;
      break;
    }
  }
  step.fault = fault;
}

// Below 0xC0 (below 0xE0 without `hostFaults`): no fault.
void DecodeFault(Reader& in, bool hostFaults, Step& step) {
  // Uses up one byte even when it means no fault. Without the mark, 0xC0 to 0xDF must read no
  // further, or the later steps would shift.
  const std::uint8_t byte = in.Byte();
  if (byte >= 0xE0)
    step.fault = DecodePlainFault(in, byte);
  else if (byte >= 0xC0 && hostFaults)
    DecodeHostFault(in, byte, step);
}

}  // namespace

FuzzCase DecodeFuzzInput(const std::uint8_t* data, std::size_t size) {
  // The size test comes first, so memcmp does not read past a shorter input.
  const bool hostFaults = size >= sizeof kHostFaultsMark &&
                          std::memcmp(data, kHostFaultsMark, sizeof kHostFaultsMark) == 0;
  if (hostFaults) {
    data += sizeof kHostFaultsMark;
    size -= sizeof kHostFaultsMark;
  }
  Reader in(data, size);
  FuzzCase decoded;
  const int nodes = 1 + in.Byte() % 9;
  for (int n = 0; n < nodes; ++n) decoded.scene.nodes.push_back(DecodeNode(in, n, nodes));
  decoded.scene.shuffleSeed = in.Byte();
  decoded.steps.push_back(MakeStep(StepOp::NewService));
  while (!in.Done() && static_cast<int>(decoded.steps.size()) < kMaxSteps) {
    const std::uint8_t head = in.Byte();
    Step step;
    step.op = static_cast<StepOp>(head % static_cast<int>(StepOp::Count));
    step.service = (head >> 7) & 1;
    step.target = DecodeTarget(in, nodes);
    if (step.op == StepOp::GhostAllExcept) {
      const int count = in.Byte() % 4;
      for (int i = 0; i < count; ++i) step.selection.push_back(DecodeTarget(in, nodes));
    }
    if (step.op == StepOp::GhostProduct || step.op == StepOp::Ghost ||
        step.op == StepOp::GhostAllExcept)
      step.pickFlag = in.Byte();
    if (step.op == StepOp::GhostProductWithColor || step.op == StepOp::GhostWithColor) {
      const std::uint8_t colour = in.Byte();
      // Below 0xF0 the type runs from -1 to 4; from 0xF0 on, four more bytes give an arbitrary
      // 32-bit value.
      step.colorType = colour < 0xF0 ? colour % 6 - 1 : in.Int();
    }
    DecodeFault(in, hostFaults, step);
    decoded.steps.push_back(step);
  }
  // The clean-up has one fault at most.
  Step cleanup;
  // Reads zero, hence no fault, once the steps have used up the input; bytes can be left here only
  // when the step limit ended the loop.
  DecodeFault(in, hostFaults, cleanup);
  decoded.cleanupFault = cleanup.fault;
  return decoded;
}

// Returns at the first step with a complaint, without calling Finish. Step 0 in the text is the
// added NewService, so the first decoded step is step 1.
std::string PlayFuzzCase(const FuzzCase& fuzzCase, bool legacy) {
  SequenceRunner runner(fuzzCase.scene, legacy);
  for (std::size_t i = 0; i < fuzzCase.steps.size(); ++i) {
    const std::string wrong = runner.Run(fuzzCase.steps[i]);
    if (!wrong.empty())
      return "step " + std::to_string(i) + ": " + Describe(fuzzCase.steps[i]) + "\n" + wrong;
  }
  const std::string left = runner.Finish(fuzzCase.cleanupFault);
  return left.empty() ? "" : "clean-up: " + left;
}

}  // namespace kepmrl::test
