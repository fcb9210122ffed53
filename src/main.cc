#include "platform.h"
#include "run.h"

int main(int argc, char** argv) {
  // Before anything is opened: no file may take the place of a closed
  // standard descriptor and receive the lines.
  tesvo::platform().secureStandardHandles();
  return tesvo::runArguments(tesvo::platform().arguments(argc, argv));
}
