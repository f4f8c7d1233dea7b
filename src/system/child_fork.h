#pragma once

#include <signal.h>
#include <sys/types.h>

namespace ryx {

// Every child of the launcher is made through forkChild, or spawnForCaller for
// the caller's program. The launcher's signal handlers unmount the image; a
// child that inherited them would unmount it too (a second fusermount and
// removal racing the launcher's own) if a signal reached it before it execs or
// installs handlers of its own. So signals stay blocked
// across the fork, and the child drops the handlers before it can take one. The
// state that the cleanup undoes (the mount, the private run) belongs to the
// process that recorded it: in any other process, a forked child included, the
// cleanup finds nothing to undo (see ProcessOwner).

/// fork(), with every signal blocked across it. In the child: every disposition
/// back to its default (ignored signals included, since an ignored disposition
/// survives exec), then an empty signal mask. In the parent: the mask as it was
/// at the call. Returns as fork does, with fork's errno on failure. Uses only
/// async-signal-safe calls, so the cleanup may call it from a signal handler.
pid_t forkChild();

/// Starts the caller's program `path` with `argv` and `envp` in a child made by
/// vfork, which copies nothing of the launcher's memory for a child that only
/// execs (a fork cost a kept-mount start some 0.2 ms). Signals as forkChild:
/// blocked across it, every disposition back to its default and an empty mask
/// in the child, which also closes again the standard streams the launcher
/// filled (the program gets them as the caller left them). When the exec
/// fails, the child writes `failurePrefix` and the error's text as one line and
/// ends with the error number. Returns the child's id, or -1 with errno when no
/// child could be made. Everything it takes is prepared by the caller: the
/// child allocates nothing and writes only that line.
pid_t spawnForCaller(const char* path, char* const argv[], char* const envp[],
                     const char* failurePrefix);

/// Holds back, for its lifetime, every signal that could end the process through
/// the launcher's handlers (all but the job-control ones); they arrive when it
/// ends. Used where the mount state must not be looked at half-written.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t previous_;
};

}  // namespace ryx
