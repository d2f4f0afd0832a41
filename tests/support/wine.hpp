// Whether the tests run under Wine, which stands in for Windows everywhere but in a few places
// (named where a test steps around one).
#pragma once

namespace kv::test {

bool under_wine();

}  // namespace kv::test
