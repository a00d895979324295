// Debian rtklib's str2str as a real NTRIP server (base) and client (rover).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "caster_process.h"
#include "core/checksum.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace {

const char* const str2strPath = "/usr/bin/str2str";

pid_t runStr2str(const std::vector<std::string>& args, const std::string& log)
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = freopen(log.c_str(), "w", stderr);
        (void)f;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(str2strPath));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(str2strPath, argv.data());
        _exit(127);
    }
    return pid;
}

void endChild(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The first valid RTCM 3 frame in `bytes` (its message number), or -1.
int firstRtcmMessage(const std::string& bytes)
{
    for (size_t at = bytes.find('\xD3'); at != std::string::npos;
         at = bytes.find('\xD3', at + 1)) {
        if (bytes.size() < at + 6) break;
        size_t length = (((uint8_t(bytes[at + 1]) & 0x03) << 8) | uint8_t(bytes[at + 2])) + 6;
        if (bytes.size() < at + length) continue;
        const uint8_t* frame = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        if (checkCrc24q(frame, length)) return (frame[3] << 4) | (frame[4] >> 4);
    }
    return -1;
}

TEST(Str2strE2E, RealNtripServerAndClient)
{
    REQUIRE_TOOLS(str2strPath);
    CasterProcess caster;
    std::string nextYear = std::to_string(std::stoi(formatLocalTime("%Y", time(nullptr))) + 1);
    caster.writeFile("base.txt", "pass /MOUNT\r\n");
    caster.writeFile("users.txt", "user:pass 100 " + nextYear + " l f s t st z e\r\n");
    ASSERT_TRUE(caster.start());
    const CasterPorts& ports = caster.ports();

    // str2str usage: ntrips://[:passwd@]addr[:port]/mntpnt[:str]; the
    // mountpoint it sends is taken verbatim, so "//MOUNT" gives "/MOUNT".
    pid_t server = runStr2str(
        {"-in", "file://" + dataPath("rtcm3/testglo.rtcm3"), "-out",
         "ntrips://:pass@127.0.0.1:" + std::to_string(ports.base) +
             "//MOUNT:MOUNT;Ottawa;RTCM3;1004(1),1012(1);2;GPS+GLO;Net;CAN;45.42;-75.69;0;0;"
             "RTKLIB;none;N;N;9600;test"},
        caster.dir() + "/server.log");
    ASSERT_TRUE(caster.waitConsole("OK message sent base is connected", 3000))
        << caster.console();
    EXPECT_TRUE(caster.waitConsole("from request mountpoint =   /MOUNT", 100));

    std::string roverFile = caster.dir() + "/rover.rtcm3";
    pid_t rover = runStr2str({"-in", "ntrip://user:pass@127.0.0.1:" +
                                         std::to_string(ports.rover) + "/MOUNT0",
                              "-out", "file://" + roverFile},
                             caster.dir() + "/rover.log");
    // str2str keeps whatever follows "ICY 200 OK" as stream data: the rest
    // of the greeting, then the caster's 1013.
    int message = -1;
    for (int i = 0; i < 300 && message < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto bytes = readFileBytes(roverFile);
        message = firstRtcmMessage(std::string(bytes.begin(), bytes.end()));
    }
    EXPECT_EQ(message, 1013);
    EXPECT_NE(caster.console().find("found user agent\nRTKLIB/2.4.3\n"), std::string::npos);

    endChild(rover);
    endChild(server);
    EXPECT_EQ(caster.stop(3000), 0);
}

}   // namespace
