// What the driver tests share, and the tests above them that speak to
// real drivers: the scripted TCP peer's names and the printer emulators
// more than one test program runs against.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "printer/driver/printer_driver.hpp"
#include "printer/link/link_test_support.hpp"

namespace kelm::printer::drivers::testing {

using driver::JobPlan;
using link::Bytes;
using link::PrinterError;
using link::PrinterErrorKind;
using link::testing::bytes_of;
using link::testing::must_open;
using link::testing::PeerConn;
using link::testing::PeerEmulator;
using link::testing::run_co;

struct Hs {
    int labels = 0;
    bool head_up = false;
    bool pause = false;
    bool buffer_full = false;
    int formats = 0;
    // The three lines as a printer frames them: STX, fields, ETX, CR LF.
    std::string text() const {
        return fmt::format(
            "\x02"
            "030,0,{:d},1245,{:03},{:d},0,0,000,0,0,0\x03\r\n"
            "\x02"
            "000,0,{:d},0,0,2,4,0,{:08},1,000\x03\r\n"
            "\x02"
            "1234,0\x03\r\n",
            pause, formats, buffer_full, head_up, labels);
    }
};

// Answers "~HS" with the next scripted status (the last one repeats) and
// takes everything from ^XA to ^XZ as a job.
struct ZplPrinter {
    std::deque<std::string> statuses{Hs{}.text()};
    std::vector<std::string> jobs;
    std::mutex mutex;
    std::condition_variable job_taken;

    // A job sent without the printer's confirmation ("sent") is answered
    // once its bytes are written, before this side has read them: waits
    // until `n` jobs are in, at most `limit`; false when they are not.
    bool wait_for_jobs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return job_taken.wait_for(lock, limit, [&] { return jobs.size() >= n; });
    }

    void operator()(PeerConn& c) {
        for (;;) {
            auto first = c.read_byte();
            if (!first) return;
            if (*first == '~') {
                if (!c.read_exact(2)) return;
                std::lock_guard lock(mutex);
                c.write(statuses.front());
                if (statuses.size() > 1) statuses.pop_front();
                continue;
            }
            std::string job(1, static_cast<char>(*first));
            while (!job.ends_with("^XZ")) {
                auto b = c.read_byte();
                if (!b) return;
                job += static_cast<char>(*b);
            }
            {
                std::lock_guard lock(mutex);
                jobs.push_back(job);
            }
            job_taken.notify_all();
        }
    }
};

}  // namespace kelm::printer::drivers::testing
