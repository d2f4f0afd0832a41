#include "support/wine.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv::test {

bool under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' does not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

}  // namespace kv::test
