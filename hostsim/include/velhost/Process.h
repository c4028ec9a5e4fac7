#pragma once
// Process-wide state that a test may leave behind, and its reset.

namespace velhost {

// Resets what a test may leave behind in the process: the render map (its
// held handles released), the call record and the faults. Registrations made
// at load (meta-classes, dictionary, creation names) stay.
void ResetProcessState();

}  // namespace velhost
