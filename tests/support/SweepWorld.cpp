/*
 * Supplies a fault sweep with its fixed scene, a printable picture of that scene, the table of
 * entry points and the undo. Each table row splits its work in two: prepare brings a World into
 * the state the call needs, and operation makes the call that faults are aimed at. The two share
 * only the World, so an extension taken by prepare is found by operation at the back of its
 * vector. UndoAll takes changes back through the service first and the extensions after it, and
 * turns exceptions into gtest failures or swallows them.
 */
#include "support/SweepWorld.h"

#include <gtest/gtest.h>

#include "support/TestHost.h"
#include "velhost/Faults.h"
#include "velhost/Record.h"

namespace kepmrl::test {

velhost::SceneDescription SweepScene() {
  velhost::SceneDescription description;
  const int root = description.Assembly("Root");
  const int sub = description.Assembly("Sub", root);
  description.nodes[sub].material = velhost::Rgb{0.5f, 0.5f, 0.4f};
  description.Part("A", sub, {0.9f, 0.1f, 0.1f});
  const int b = description.Part("B", sub, {0.1f, 0.1f, 0.9f});
  description.nodes[b].missing = static_cast<unsigned>(velhost::Iface::ModelEvents);
  const int c = description.Part("C", root, {0.1f, 0.8f, 0.1f});
  // The shift binds tighter than the bitwise or, so the word is 0x03000007, which Picture prints
  // as 50331655 as long as it is unchanged.
  description.nodes[c].inheritanceWord = 0x3u << 24 | 7u;
  return description;
}

// Gives one line per node in index order, so two pictures of the same scene can be compared
// element by element. Stored values stand beside the displayed look, so a change in storage shows
// even when it alters nothing visible.
std::vector<std::string> Picture(const velhost::Scene& scene) {
  std::vector<std::string> picture;
  for (int n = 0; n < scene.Size(); ++n) {
    const velhost::Look look = scene.Displayed(n);
    const velhost::NodeState s = scene.State(n);
    picture.push_back(scene.Name(n) + ": opacity " + std::to_string(look.opacity) + " pick " +
                      std::to_string(look.pickable) + " colour " + std::to_string(look.colour.r) +
                      "," + std::to_string(look.colour.g) + "," + std::to_string(look.colour.b) +
                      " map " + std::to_string(look.renderMap) + " stored " +
                      std::to_string(s.pick) + "/" + std::to_string(s.opacityOwn) + "/" +
                      std::to_string(s.opacityBelow) + " word " +
                      std::to_string(s.inheritanceWord) + " value " + std::to_string(s.repValue));
  }
  return picture;
}

// A row that leaves out the last member keeps its default, true; UnghostProduct alone sets it to
// false.
std::vector<EntryPoint> EntryPoints() {
  auto nothing = [](World&) {};
  return {
      {"service construction", false, false, nothing,
       [](World& w) { w.service = CreateService(); }},
      {"service destruction", true, true,
       [](World& w) {
         // Two calls go first, so that the service has earlier ghosting behind it when its handle
         // is dropped.
         w.service->GhostProduct(w.Object("A"), 1);
         // The Selection is a temporary that lives until the end of the full expression, so the
         // list reference stays valid during the call.
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("Sub")}.List(), 1);
       },
       [](World& w) { w.service = KEPIMrlGhostingServices_var(); }},
      // A cast that the host fails gives no extension: nothing to call.
      {"extension construction", false, false, nothing,
       [](World& w) { w.extensions.push_back(ExtensionOf(w.Object("Root"))); }},
      {"extension destruction", false, true,
       [](World& w) {
         w.Extension("Root").Ghost(1);
         w.Extension("A").GhostWithColor(2);
         w.Extension("Sub").SaveInitialState();
         // The handles go while no fault is armed, so Teardown runs with none of the World's
         // extension handles still held.
         w.extensions.clear();
       },
       [](World& w) { w.report = w.scene->Teardown(); }},
      // Beyond the list: what the runtime asks of the classes.
      {"class identity", true, false, [](World& w) { w.Extension("Sub"); },
       [](World& w) {
         w.service->IsAKindOf("KEPIMrlGhostingServices");
         w.service->IsA();
         w.extensions.back()->IsAKindOf("KEPIProductShadingAndColors");
         w.extensions.back()->IsA();
       }},
      {"factory exports", false, false, nothing,
       [](World& w) {
         Plugin().serviceFactory(nullptr, nullptr);
         IUnknown* made = Plugin().extensionFactory(w.Object("C"), nullptr);
         // No handle owns this raw pointer, so a non-null result is released by hand.
         if (made) made->Release();
       }},
      {"Ghost", false, false, [](World& w) { w.Extension("Root").Ghost(1); },
       [](World& w) { w.extensions.back()->Ghost(0); }},
      {"Unghost", false, false, [](World& w) { w.Extension("Root").Ghost(1); },
       [](World& w) { w.extensions.back()->Unghost(); }},
      {"SetSemiTransparent", false, false, [](World& w) { w.Extension("Sub").Ghost(1); },
       [](World& w) { w.extensions.back()->SetSemiTransparent(); }},
      {"Restore", false, false,
       [](World& w) {
         // A goes first because operation restores the extension at the back, which has to be
         // Root.
         w.Extension("A").GhostWithColor(0);
         w.Extension("Root").Ghost(1);
       },
       [](World& w) { w.extensions.back()->Restore(); }},
      {"SaveInitialState", false, false, [](World& w) { w.Extension("Root"); },
       [](World& w) { w.extensions.back()->SaveInitialState(); }},
      // The capture before this one threw between its two appends, so the
      // capture lists are out of step when this one starts.
      {"SaveInitialState after a failed one", false, false,
       [](World& w) {
         KEPIProductShadingAndColors& extension = w.Extension("Root");
         velhost::Fault second;
         second.op = velhost::Op::ListAppend;
         second.callNumber = 2;
         velhost::faults::Arm(second);
         EXPECT_THROW(extension.SaveInitialState(), velhost::InjectedNoMemory);
         // Disarmed here so that this fault does not carry over into the operation.
         velhost::faults::Disarm();
       },
       [](World& w) { w.extensions.back()->SaveInitialState(); }},
      {"GhostWithColor", false, false, [](World& w) { w.Extension("Sub").Ghost(1); },
       [](World& w) { w.extensions.back()->GhostWithColor(3); }},
      {"GhostProduct", true, false, nothing,
       [](World& w) { w.service->GhostProduct(w.Navigation("Root"), 1); }},
      {"GhostProductWithColor", true, false, nothing,
       [](World& w) { w.service->GhostProductWithColor(w.Object("Sub"), 2); }},
      {"UnghostProduct", true, false,
       [](World& w) {
         w.service->GhostProduct(w.Object("A"), 1);
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("A")}.List(), 0);
       },
       [](World& w) { w.service->UnghostProduct(w.Navigation("A")); },
       // The assembly's capture holds the part's ghost, so after an undo
       // interrupted half-way the service alone does not bring the part's own
       // look back; the extensions' restores that follow do.
       false},
      {"GhostAllExcept", true, false, nothing,
       [](World& w) {
         // A null entry stands beside A, so the call also meets a selection with no object in one
         // place.
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("A"), nullptr}.List(), 1);
       }},
      {"UnghostAll", true, false,
       [](World& w) {
         // Three different service calls go first, so one UnghostAll has to undo more than one
         // kind of ghosting.
         w.service->GhostProduct(w.Object("A"), 1);
         w.service->GhostAllExcept(w.Object("Root"), Selection{w.Object("Sub")}.List(), 1);
         w.service->GhostProductWithColor(w.Object("C"), 1);
       },
       [](World& w) { w.service->UnghostAll(); }},
  };
}

// A failure status counts only with mustSucceed. A swallowed exception skips that check, so with
// both flags set an injected throw still passes.
void UndoAll(World& w, bool faultAllowed, bool mustSucceed, bool serviceOnly) {
  auto guarded = [&](const std::string& what, const std::function<HRESULT()>& call) {
    try {
      const HRESULT status = call();
      if (mustSucceed) {
        EXPECT_EQ(status, S_OK) << what;
      }
    } catch (const VELError& error) {
      // The code is compared as well as the type: a VELError that does not carry the injected code
      // fails the test even with faultAllowed.
      if (!faultAllowed || error.Code() != velhost::kFaultErrorCode)
        ADD_FAILURE() << what << " threw " << error.what();
    } catch (const velhost::InjectedNoMemory& error) {
      if (!faultAllowed) ADD_FAILURE() << what << " threw " << error.what();
    } catch (...) {
      // Nothing leaves the lambda, so one failing call does not keep the remaining extensions from
      // being restored.
      ADD_FAILURE() << what << " threw an exception of another type";
    }
  };
  // The handle is empty when the entry point dropped the service or none was made.
  if (!w.service.IsNull()) guarded("UnghostAll", [&] { return w.service->UnghostAll(); });
  if (serviceOnly) return;
  for (int n = 0; n < w.scene->Size(); ++n) {
    // Only nodes that already carry an extension are cast, so the clean-up does not ask for new
    // ones.
    if (!w.scene->State(n).hasExtension) continue;
    guarded("Restore of " + w.scene->Name(n), [&] {
      // The cast sits inside the guarded call, so an exception from it is judged like one from
      // Restore.
      const KEPIProductShadingAndColors_var extension(w.scene->Object(n));
      if (extension.IsNull()) {
        ADD_FAILURE() << w.scene->Name(n) << ": its extension cannot be reached";
        // The failure is already noted, so S_OK keeps the mustSucceed check from adding a second
        // one.
        return S_OK;
      }
      return extension->Restore();
    });
  }
}

}  // namespace kepmrl::test
