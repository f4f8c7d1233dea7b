#include "mount/mount_session.h"

namespace ryx {
namespace {

/// Holds the session without ever destroying it: a signal that arrives while
/// the static objects are destroyed at exit still finds it whole.
union SessionStorage {
    MountSession session;
    SessionStorage() : session() {}
    ~SessionStorage() {}
};
SessionStorage storage;

}  // namespace

MountSession& mountSession() { return storage.session; }

}  // namespace ryx
