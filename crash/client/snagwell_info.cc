#include "crash/client/snagwell_info.h"

// The module's record, in a section of its own that a handler finds by name. "used" keeps
// it even in a module that never touches it; the section is writable initialised data.
// The name has C linkage so that an executable's link can ask for it by name
// (-Wl,--undefined=g_snagwell_info) and carry the section whatever it calls.
extern "C" {
__attribute__((section("SNGWinfo"), used))
snagwell::SnagwellInfo64 g_snagwell_info = {snagwell::kSnagwellInfoSignature,
                                            sizeof(snagwell::SnagwellInfo64),
                                            snagwell::kSnagwellInfoVersion,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0,
                                            0};
}

namespace snagwell {

SnagwellInfo64* GetSnagwellInfo() {
  return &g_snagwell_info;
}

}  // namespace snagwell
