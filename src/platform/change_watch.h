#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvi::platform {

// Knowing, without looking again, that nothing an answer about some files
// depends on has changed. One inotify descriptor for the whole process (the
// per-user limit on descriptors is small) watches every folder such an
// answer was read through, and every event on it advances one change epoch.
// The kernel queues an event inside the system call that makes the change,
// before that call returns, so a change that ended before ChangeEpoch began
// always shows in the epoch it returns.
//
// That holds for changes made through this machine's kernel on a local file
// system. Folders on file systems whose changes may come from elsewhere or
// are not reported (NFS, SMB/CIFS, FUSE, 9P, AFS, Ceph, Coda, cluster file
// systems, /proc and /sys) are refused, and so is everything when inotify
// cannot be used (no descriptor, the watch limit): callers then look again
// every time. Not seen: a file system mounted over a watched folder, and
// changes of the process's own credentials. Thread-safe.

// The current epoch, after taking in every event the kernel has queued; it
// only grows. nullopt when changes cannot be watched.
std::optional<std::uint64_t> ChangeEpoch();

// Watches everything looking up each of `paths` depends on: every folder the
// lookup passes through up to "/", following symbolic links step by step
// (with a bound), its last existing folder when the path is missing, and the
// object it names. Returns the epoch at which all those watches stood with
// nothing changed while they were set: an answer read after this call is
// current for as long as ChangeEpoch returns this epoch. nullopt when that
// cannot be promised (a relative path, a refused file system, a failed
// watch, a change while watching); the caller then keeps nothing.
std::optional<std::uint64_t> WatchPaths(const std::vector<std::string>& paths);

// Tests: makes the process behave as if inotify could not be used (true)
// or as it is (false).
void SetChangeWatchUnavailableForTesting(bool unavailable);

}  // namespace orvi::platform
