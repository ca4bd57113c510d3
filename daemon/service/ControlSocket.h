#pragma once

#include <string>

// Creates the listening control socket at an absolute path in a folder every user may write
// (/tmp), so that no user can hold the path or swap what stands there:
// - the socket is bound and given its mode in a fresh folder only root can enter, next to the
//   path, and then swapped into place in one step (a rename exchange), whatever stood there;
// - what was swapped out is looked at without following it: the daemon's own earlier socket
//   (a socket root owns) is removed, anything else is moved aside under a new name in the same
//   folder, with an ERROR line naming its owner.
// The listening descriptor, or -1 with *failure naming the step that failed.
int createControlSocket(const std::string& path, std::string* failure);
