// Where this build keeps what the platform tests load at run time. Defined in a generated source
// file (build_paths.cpp.in): the paths differ between checkouts, and only that one file has to be
// compiled again for a new one.
#pragma once

namespace kv::test {

extern const char* const webext_dir;  // the web extension the shell loads into each page
extern const char* const source_dir;  // the checkout, for its test scripts

}  // namespace kv::test
