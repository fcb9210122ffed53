#include <cstdio>

#include "run.h"

int main(int argc, char** argv) {
  int code = tesvo::run(argc, argv);
  std::fflush(stdout);
  return code;
}
