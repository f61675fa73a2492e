#include "installer/setup/setup_entry.h"

namespace installer {

int SetupEntry(HINSTANCE /*instance*/) {
  // The install, update and maintenance flows are not wired in yet: the entry does no work
  // and reports success.
  return 0;
}

}  // namespace installer
