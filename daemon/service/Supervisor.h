// The daemon's supervisor: it keeps one worker serving, forks the next when it ends, and keeps
// the on-access guard's fanotify group across its workers (see FanotifyGroupKeeper).
//
// A killed worker (killed by the supervisor because its guard stopped serving, by somebody else,
// or by a crash) whose process does not end, because a thread of it waits in the kernel on
// something that does not answer, is not waited for past a few seconds: what it had read is
// answered, the next worker starts beside it and serves the group, and the old one's end is
// logged whenever it comes. A stop (SIGTERM or SIGINT) ends the worker, lifts every mark of the
// group, answers every open still waiting and ends the supervisor within seconds, whatever the
// worker does: a worker that lingers holds nothing any open waits on.
#pragma once

#include "protection/FanotifyAccessGuard.h"

// What a worker exits with once its service body has returned.
inline constexpr int kWorkerExitStatus = 1229;

// What the forked worker runs: it takes over the guard's group, tells its supervisor on
// `servedFd` (-1: no pipe) once it serves, and never returns.
using WorkerBody = void (*)(const FanotifyHandover& guardGroup, int servedFd);

[[noreturn]] void runSupervisor(WorkerBody runWorker);
