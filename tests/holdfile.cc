// Test helper for the Windows build, run under the same Wine as tesvo.exe.
//
//   holdfile PATH [SHARE]  opens PATH for reading with the share mode SHARE
//                          (default 0), prints "held" and keeps it open
//                          until standard input ends;
//   holdfile --text CODE   writes the system's text for the error CODE,
//                          unchanged, to standard output.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int hold(const char* path, DWORD share) {
  HANDLE file = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char buffer[64];
  DWORD got = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}

int text(DWORD code) {
  char buffer[256];
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0x400, buffer, sizeof buffer, nullptr);
  if (length == 0) return 1;
  // Straight to the handle: the C runtime's text mode would add to the
  // text's own line end.
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, length, &put, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--text") == 0)
    return text(std::strtoul(argv[2], nullptr, 0));
  if (argc == 2 || argc == 3)
    return hold(argv[1], argc == 3 ? std::strtoul(argv[2], nullptr, 0) : 0);
  std::puts("usage: holdfile PATH [SHARE] | holdfile --text CODE");
  return 2;
}
