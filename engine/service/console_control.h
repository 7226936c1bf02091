#pragma once
// In the foreground, Ctrl+C, SIGTERM and SIGHUP become a stop through the
// control handler, taken on a thread of ours rather than inside a signal
// handler.
namespace engine::host {

// Call on the main thread before any other thread exists, so every later
// thread inherits the blocked set.
void BlockConsoleSignals();
// For the other modes: the signals keep their default effect.
void UnblockConsoleSignals();
// Starts the thread that waits for the signals and calls HandlerEx with a stop.
void StartConsoleControlThread();
// Ends that thread (the signals stay blocked).
void StopConsoleControlThread();

}  // namespace engine::host
