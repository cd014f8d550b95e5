// The pieces of the Windows file layer (files_win.cpp) that its tests look at directly.
#pragma once

#include <string>
#include <string_view>

namespace twinex {

// The errno value that stands for a Win32 error code (GetLastError), so that error_for_errno
// gives the run's error number: a sharing or lock violation 70, access denied 75, a missing
// directory 76, a full disk 61, a missing file the caller's not-found number.
int errno_for_system_error(unsigned long code);

// Names are bytes. The host's names are ASCII, and a name of ASCII bytes becomes the same
// characters one for one; a name with other bytes is read in the ANSI code page, as the C
// runtime reads the command line and the environment. A name the code page cannot hold comes
// back with '?' in place of what it lost (and so cannot be opened under it).
std::wstring wide_name(std::string_view bytes);
std::string narrow_name(std::wstring_view wide);

}  // namespace twinex
