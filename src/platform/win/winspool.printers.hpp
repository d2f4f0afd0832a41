// The spooler on Windows: winspool, called directly. Built only into the Windows backend.
#pragma once

#include <memory>

#include "platform/printers.hpp"

namespace kv::win {

std::unique_ptr<Printers> make_winspool_printers();

}  // namespace kv::win
