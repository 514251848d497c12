// A ZPL label printer on loopback for the Node test packages: prints
// "port N" once it listens, then answers each "jobs" line on standard input
// with the jobs it took as one JSON array; ends at the end of its input.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "printer/drivers/drivers_test_support.hpp"

int main() {
    using kelm::printer::drivers::testing::PeerEmulator;
    using kelm::printer::drivers::testing::ZplPrinter;
    ZplPrinter printer;
    PeerEmulator peer(std::ref(printer));
    std::cout << "port " << peer.port() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "jobs") continue;
        nlohmann::json jobs;
        {
            std::lock_guard lock(printer.mutex);
            jobs = printer.jobs;
        }
        std::cout << jobs.dump() << std::endl;
    }
    return 0;
}
