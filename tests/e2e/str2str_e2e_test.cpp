// Debian rtklib's str2str as a real NTRIP server (base) and client (rover).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "caster_process.h"
#include "core/checksum.h"
#include "platform/clock.h"
#include "replay_base.h"
#include "support/rtcm_walk.h"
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

// Relayed 1004 frames in `bytes` that are frames of the recording as it is.
int relayed1004(const std::string& bytes, const std::vector<uint8_t>& recording)
{
    std::set<std::string> recorded;
    for (const RtcmWalkFrame& f : walkRtcmFrames(recording))
        if (f.messageNumber == 1004)
            recorded.insert(std::string(recording.begin() + f.offset,
                                        recording.begin() + f.offset + f.length));
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    int n = 0;
    for (const RtcmWalkFrame& f : walkRtcmFrames(data))
        if (f.messageNumber == 1004 && recorded.count(bytes.substr(f.offset, f.length))) ++n;
    return n;
}

std::string fileText(const std::string& path)
{
    std::vector<uint8_t> bytes = readFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Str2strE2E, RealNtripServerAndClient)
{
    REQUIRE_TOOLS(str2strPath);
    CasterProcess caster;
    std::string nextYear = std::to_string(std::stoi(formatLocalTime("%Y", time(nullptr))) + 1);
    caster.writeFile("base.txt", "pass /MOUNT\r\npass /PLAIN\r\n");
    caster.writeFile("users.txt", "user:pass 100 " + nextYear + " l f s t st z e\r\n");
    ASSERT_TRUE(caster.start());
    const CasterPorts& ports = caster.ports();

    // str2str usage: ntrips://[:passwd@]addr[:port]/mntpnt[:str]. It sends
    // what follows the URL's first '/' as the mountpoint: "/PLAIN" gives
    // "PLAIN", without the '/' that base.txt writes, "//MOUNT" gives
    // "/MOUNT".
    auto server = [&](const std::string& password, const std::string& path,
                      const std::string& mountpoint) {
        return "ntrips://:" + password + "@127.0.0.1:" + std::to_string(ports.base) + path +
               ":" + mountpoint +
               ";Ottawa;RTCM3;1004(1),1012(1);2;GPS+GLO;Net;CAN;45.42;-75.69;0;0;RTKLIB;none;"
               "N;N;9600;test";
    };
    const std::string testglo = dataPath("rtcm3/testglo.rtcm3");
    std::vector<uint8_t> recording = readFileBytes(testglo);
    ASSERT_FALSE(recording.empty());

    // The usual URL, the recording played one epoch a second so that the
    // caster comes to trust the base and serves its stream.
    std::string timed = caster.dir() + "/testglo-timed.rtcm3";
    ASSERT_TRUE(writeTimedRecording(timed, cutIntoEpochs(recording)));
    pid_t plain = runStr2str({"-in", "file://" + timed + "::T", "-out",
                              server("pass", "/PLAIN", "PLAIN")},
                             caster.dir() + "/plain.log");
    ASSERT_TRUE(caster.waitConsole("OK message sent base is connected", 3000))
        << caster.console();
    EXPECT_TRUE(caster.waitConsole("from request mountpoint =   PLAIN", 100));

    // The doubled slash, as before.
    pid_t doubled = runStr2str({"-in", "file://" + testglo, "-out",
                                server("pass", "//MOUNT", "MOUNT")},
                               caster.dir() + "/server.log");
    ASSERT_TRUE(caster.waitConsole("OK message sent base is connected", 3000, 2))
        << caster.console();
    EXPECT_TRUE(caster.waitConsole("from request mountpoint =   /MOUNT", 100));

    // A wrong password with the usual URL: str2str traces the answer.
    std::string trace = caster.dir() + "/refused.trace";
    pid_t refused = runStr2str({"-in", "file://" + testglo, "-out",
                                server("wrong", "/PLAIN", "PLAIN"), "-t", "3", "-fl", trace},
                               caster.dir() + "/refused.log");
    bool badPassword = false;
    for (int i = 0; i < 300 && !badPassword; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        badPassword = fileText(trace).find("ERROR-Bad Password") != std::string::npos;
    }
    endChild(refused);
    EXPECT_TRUE(badPassword) << fileText(trace);
    EXPECT_TRUE(caster.waitConsole("DEBUG    password invalid", 100));
    EXPECT_EQ(countOf(caster.console(), "OK message sent base is connected"), 2);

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
        message = firstRtcmMessage(fileText(roverFile));
    }
    EXPECT_EQ(message, 1013);
    EXPECT_NE(caster.console().find("found user agent\nRTKLIB/2.4.3\n"), std::string::npos);
    endChild(rover);
    endChild(doubled);

    // The base logged in with the usual URL is trusted after a minute of
    // data, and a rover then gets its frames as they were recorded.
    ASSERT_TRUE(caster.waitConsole("baseID PLAIN is now trusted", 75000)) << caster.console();
    std::string plainRoverFile = caster.dir() + "/plain-rover.rtcm3";
    pid_t plainRover = runStr2str({"-in", "ntrip://user:pass@127.0.0.1:" +
                                              std::to_string(ports.rover) + "/PLAIN0",
                                   "-out", "file://" + plainRoverFile},
                                  caster.dir() + "/plain-rover.log");
    int frames = 0;
    for (int i = 0; i < 200 && frames < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        frames = relayed1004(fileText(plainRoverFile), recording);
    }
    EXPECT_GE(frames, 3);

    endChild(plainRover);
    endChild(plain);
    EXPECT_EQ(caster.stop(3000), 0);
}

}   // namespace
