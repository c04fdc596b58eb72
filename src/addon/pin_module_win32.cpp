// Windows only. Node unloads an addon (FreeLibrary) when the Worker that
// loaded it ends, while a suffix sort that the Worker's diff left behind may
// still run the addon's code on its own thread. Pinned, the addon stays
// loaded until the process ends, as the Linux build does with -z nodelete.
#include <windows.h>

namespace {

const bool pinned = [] {
  HMODULE self = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&pinned), &self) != 0;
}();

}  // namespace
