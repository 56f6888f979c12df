// INTERIM: the node preparation core (the private Clash core run while OpenClash is stopped) is not
// part of this build yet. Until it is, node calls while OpenClash is stopped fail with a message
// that tells the user to start OpenClash, and there is never a private core to stop. This file is
// replaced as a whole by the node preparation core.
#include "openclash/openclash.h"

namespace openclash {

base::Result<std::shared_ptr<openClash>> openClash::preparedAdapter(const base::Context&) {
  return base::err("OpenClash 未运行，请先启动 OpenClash");
}

void openClash::closePreparedLocked() { prepared.reset(); }

}  // namespace openclash
