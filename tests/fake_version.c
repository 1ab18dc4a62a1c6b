/* Preloaded into the host by the version tests: answers QUORVEL_FAKE_VERSION
   in place of the host's own version string. */
#include <stdlib.h>

const char* Py_GetVersion(void) {
  const char* version = getenv("QUORVEL_FAKE_VERSION");
  return version ? version : "2.7.18 (fake)";
}
