#include "platform.h"
#include "run.h"

int main(int argc, char** argv) {
  tesvo::Platform& system = tesvo::nativePlatform();
  system.prepareProcess();
  // Before anything is opened: no file may take the place of a closed
  // standard descriptor and receive the lines.
  system.secureStandardHandles();
  return tesvo::runArguments(system, system.arguments(argc, argv));
}
