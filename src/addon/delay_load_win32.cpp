// Windows only. The addon imports Node-API from "node.exe", delay-loaded;
// this hook answers that import with the executable of the process, so
// that the addon works in any host that exports Node-API (a renamed
// node.exe, Electron) and not only in a process whose executable is named
// node.exe. Windows would otherwise load another node.exe, or none.
#include <windows.h>

#include <delayimp.h>

namespace {

FARPROC WINAPI node_api_from_host(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || lstrcmpiA(info->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = node_api_from_host;
}
