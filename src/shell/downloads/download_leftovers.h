// Partial folders that an earlier run left behind: it was killed, or its
// machine stopped, in the middle of a transfer.
#pragma once

#include <string>

namespace tavik::shell {

// Removes from `folder` the partial folders of this user's clients that no
// running client holds: only folders named like ours, owned by us, private,
// holding our lock file unlocked and naming a transfer; within them only the
// files a client makes. Anything else, a link named like one included, is
// left as it is.
void remove_leftover_partial_downloads(const std::string& folder);

}  // namespace tavik::shell
