// What both fuzz targets share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

// The engine and the core print a trace line per datagram; send standard
// output to /dev/null so that libFuzzer's own output stays readable
// (KIV_FUZZ_STDOUT set keeps it).
inline void quiet_stdout() {
    if (std::getenv("KIV_FUZZ_STDOUT") != nullptr) return;
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, 1);
        close(devnull);
    }
}
