// The print spooler as the core sees it. These calls block: run them on the runtime's blocking
// pool, never on the UI thread or a runtime worker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kv {

class Printers {
  public:
    virtual ~Printers() = default;
    virtual std::vector<std::string> list_installed_printers() = 0;
    virtual Status spool_raw(const std::string& printer, std::span<const std::uint8_t> data) = 0;
};

}  // namespace kv
