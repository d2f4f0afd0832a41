#include <memory>

#include "platform/printers.hpp"

namespace kv::gtk {

namespace {

// Placeholder until the CUPS spooler lands: says plainly that it cannot print.
class NoPrinters final : public Printers {
  public:
    std::vector<std::string> list_installed_printers() override { return {}; }
    Status spool_raw(const std::string&, std::span<const std::uint8_t>) override {
        return err("printing is not available yet");
    }
};

}  // namespace

std::unique_ptr<Printers> make_cups_printers() {
    return std::make_unique<NoPrinters>();
}

}  // namespace kv::gtk
