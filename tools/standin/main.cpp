// kv-standin: runs the stand-in service until its parent ends or it is told to stop.
//   kv-standin --port N --cert server.pem --key server.key (--secret-file F | --secret S)
//   --demo: the demo shop takes orders by itself (scripts/demo.sh).
#include <pthread.h>
#include <signal.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

#include "standin/standin.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kv-standin --port N --cert FILE --key FILE "
                 "(--secret-file FILE | --secret TEXT) [--host NAME] [--downloads DIR]\n"
                 "       [--demo [--demo-interval SECONDS] [--demo-lang bn|en]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = getppid();
    // Test equipment must not outlive the script that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;

    kv::standin::Options options;
    options.port = -1;
    bool odd = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--demo") {
            options.demo = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            odd = true;
            break;
        }
        const std::string value = argv[i + 1];
        if (flag == "--demo-interval") {
            const double seconds = std::atof(value.c_str());
            if (!(seconds >= 0.5 && seconds <= 3600)) return usage();
            options.demo_interval = std::chrono::milliseconds(std::llround(seconds * 1000));
        } else if (flag == "--demo-lang") {
            if (value != "bn" && value != "en") return usage();
            options.demo_lang = value;
        } else if (flag == "--port") {
            options.port = std::atoi(value.c_str());
        } else if (flag == "--cert") {
            options.cert_file = value;
        } else if (flag == "--key") {
            options.key_file = value;
        } else if (flag == "--secret") {
            options.secret = value;
        } else if (flag == "--secret-file") {
            // A file keeps the secret out of the process list.
            std::ifstream in(value);
            std::stringstream text;
            text << in.rdbuf();
            options.secret = text.str();
            while (!options.secret.empty() &&
                   (options.secret.back() == '\n' || options.secret.back() == '\r')) {
                options.secret.pop_back();
            }
        } else if (flag == "--downloads") {
            options.downloads_dir = value;
        } else if (flag == "--host") {
            options.public_host = value;
        } else {
            return usage();
        }
    }
    if (odd || options.port < 0 || options.port > 65535 || options.cert_file.empty() ||
        options.key_file.empty()) {
        return usage();
    }
    if (options.secret.size() < 16) {
        std::fprintf(stderr, "kv-standin: the control secret must be at least 16 characters\n");
        return 2;
    }

    // The stop signals wait for the main thread alone; the server's threads never see them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    kv::standin::Service service(options);
    if (!service.start()) {
        std::fprintf(stderr, "kv-standin: %s\n", service.error().c_str());
        return 1;
    }
    std::printf("kv-standin listening on %s\n", service.base().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    service.stop();
    return 0;
}
