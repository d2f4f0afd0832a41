// Names for downloaded files, shared by the backends. A page suggests the name; what lands in the
// user's download folder must be a plain file name that is neither hidden nor a launcher, and
// never the name of a file that is already there.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The suggested name made safe: its last path part only, no control characters or characters
// Windows forbids, no leading dots, spaces or dashes, no trailing dots or spaces, no device name,
// at most 150 bytes (the extension kept), ".txt" added to a launcher or shortcut, "download" when
// nothing is left.
std::string clean_download_name(std::string_view suggested);

// The n-th other choice for a name already taken: "invoice (n).pdf".
std::string numbered_name(const std::string& name, int n);

}  // namespace kv
