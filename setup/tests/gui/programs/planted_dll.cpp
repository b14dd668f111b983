// A DLL that an attacker would drop beside a downloaded executable, under the name of one that the
// executable loads at run time. When loaded it appends its own path to the file that
// BRINDLECOVE_PLANTED_MARK names, so a test can tell whether the process picked it up.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) {
    return TRUE;
  }
  char mark[MAX_PATH];
  char self[MAX_PATH];
  const DWORD mark_length = GetEnvironmentVariableA("BRINDLECOVE_PLANTED_MARK", mark, MAX_PATH);
  const DWORD self_length = GetModuleFileNameA(instance, self, MAX_PATH);
  if (mark_length == 0 || mark_length >= MAX_PATH || self_length == 0) {
    return TRUE;
  }
  HANDLE file = CreateFileA(mark, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, self, self_length, &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
  }
  return TRUE;
}
