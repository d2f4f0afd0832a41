// Local pages: the files of ui/, packed into the program at build time, served from the local
// origin with their MIME types and the local content security policy.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace kv::gtk {

// Makes the packed local pages and icons available to resource look-ups.
void register_packed_files();

void register_local_scheme(WebKitWebContext* context);

// The local pages' font list as it resolves on Linux, for the user content of a view.
void add_local_page_fonts(WebKitUserContentManager* ucm);

// True for an address on the local origin (scheme and host exactly).
bool is_local_uri(const char* uri);

}  // namespace kv::gtk
