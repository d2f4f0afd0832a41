// A print service that takes every connection and never says a word, on a loopback port; the
// calling thread's CUPS client is pointed at it while the object lives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cups/cups.h>

#include <string>
#include <thread>
#include <vector>

namespace kv::test {

class SilentCupsServer {
  public:
    SilentCupsServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) break;
                held_.push_back(c);  // read nothing, answer nothing
            }
        });
        // Only this thread's client talks to it.
        cupsSetServer(("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str());
        ok_ = true;
    }
    ~SilentCupsServer() {
        if (ok_) cupsSetServer(nullptr);
        if (listener_ >= 0) {
            ::shutdown(listener_, SHUT_RDWR);
            ::close(listener_);
        }
        if (thread_.joinable()) thread_.join();
        for (int c : held_) ::close(c);
    }
    SilentCupsServer(const SilentCupsServer&) = delete;
    SilentCupsServer& operator=(const SilentCupsServer&) = delete;

    bool ok() const { return ok_; }

  private:
    int listener_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::vector<int> held_;
};

}  // namespace kv::test
