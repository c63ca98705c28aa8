// Report records from a protection program to the server through the agent:
// the real ostrel, a stand-in Zezizav Azorov handing it batches of records,
// the stand-in message server receiving the agent's -5 messages. Prints
// records per second and the median latency (record made -> message at the
// server), beside the same texts published straight by the messaging client
// to the same server in the same run, in the same batches.
// With --brandel the sentry is the real brandel on a private fixed drive:
// each unlisted executable written onto the drive (one every 50 ms) is
// quarantined and reported, and the latency runs from the file's arrival on
// the drive to the agent's message at the server, beside single records
// published straight.
// Usage: agent_report_bench [records] [batch]   (default 10,000 and 100)
//        agent_report_bench --brandel [files]   (default 200)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lists/list_files.h"
#include "platform/process.h"
#include "qmb.h"
#include "support/Shautil.h"
#include "tests/clients/dorvagent_nonservice_consumer/agent_fixture.h"

using namespace agent_test;
namespace fs = std::filesystem;

namespace {

constexpr int kMessageP = 12;

long long NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One Zezizav Azorov report record whose checksum field carries the time it
// was made, as it waits in a report channel.
std::string Record(const std::string& tag, std::size_t i) {
    return "2026-12-17 06:59:59.123|/bench/" + tag + std::to_string(i) +
           "|2026-12-01  10:00:00|2026-11-30  09:00:00|5|" + std::to_string(NowMicros()) +
           "|NOT_QUARANTINED|NONE|0|END_MSG|";
}

struct Figures {
    std::size_t received = 0;
    double seconds = 0;      // first record made -> last message at the server
    double p50Ms = 0;
};

// When the record behind a message text was made (seconds), or nothing for a
// text that is not one of the run's.
using MadeAt = std::function<std::optional<double>(const std::string& text)>;

// The messages of this run as `madeAt` tells them, arrival from the server's capture.
Figures Measure(AgentRun& run, const MadeAt& madeAt, long long firstMade) {
    const auto packets = run.server().CapturedPackets(kMessageP);
    const std::vector<double> arrivals = run.server().Arrivals(kMessageP);
    std::vector<double> latencies;
    double last = 0;
    for (std::size_t i = 0; i < packets.size() && i < arrivals.size(); ++i) {
        const std::string& b = packets[i].body;
        if (b.size() < 44) continue;
        int32_t n = 0;
        std::memcpy(&n, b.data() + 40, 4);
        const std::string data = b.substr(44, static_cast<size_t>(n));
        const std::optional<double> made = madeAt(Decipher(data.substr(0, data.find('\0'))));
        if (!made) continue;
        latencies.push_back((arrivals[i] - *made) * 1000.0);
        last = std::max(last, arrivals[i]);
    }
    Figures out;
    out.received = latencies.size();
    if (latencies.empty()) return out;
    std::sort(latencies.begin(), latencies.end());
    out.p50Ms = latencies[latencies.size() / 2];
    out.seconds = last - static_cast<double>(firstMade) / 1e6;
    return out;
}

// Texts holding "/bench|<tag>" whose field `timeField` is the time made.
MadeAt Tagged(const std::string& tag, std::size_t timeField) {
    return [tag, timeField](const std::string& text) -> std::optional<double> {
        if (text.find("|/bench|" + tag) == std::string::npos) return std::nullopt;
        const auto f = kelvara::lists::SplitFields(text);
        if (f.size() <= timeField) return std::nullopt;
        return std::stod(std::string(f[timeField])) / 1e6;
    };
}

bool WaitCount(AgentRun& run, std::size_t count, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        const auto w = run.server().control().Words("count " + std::to_string(kMessageP));
        if (w.size() > 1 && std::stoul(w[1]) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::size_t CountNow(AgentRun& run) {
    const auto w = run.server().control().Words("count " + std::to_string(kMessageP));
    return w.size() > 1 ? std::stoul(w[1]) : 0;
}

// Through the agent: each batch goes into the stand-in's send file once it
// has taken the previous one.
Figures ThroughTheAgent(AgentRun& run, std::size_t records, std::size_t batch) {
    const std::string send = run.install() / "brandel.send";
    const std::size_t before = CountNow(run);
    const long long first = NowMicros();
    for (std::size_t i = 0; i < records;) {
        while (fs::exists(send)) std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::string text;
        for (std::size_t k = 0; k < batch && i < records; ++k, ++i) text += Record("a", i);
        kelvara_test::WriteFile(send + ".part", text);
        fs::rename(send + ".part", send);
    }
    if (!WaitCount(run, before + records, 300)) std::fprintf(stderr, "not every record arrived\n");
    return Measure(run, Tagged("a", 10), first);
}

// Straight: the same texts, enciphered and published by a client of our own,
// a batch every time the agent path's stand-in would take one (20 ms).
Figures Straight(AgentRun& run, std::size_t records, std::size_t batch) {
    std::vector<std::string> args{"bench", "-H", "127.0.0.1", "-P", std::to_string(run.server().ServerPort())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    int argc = static_cast<int>(argv.size());
    _ItContextStruct* ctx = nullptr;
    if (ItInitialize(&ctx, &argc, argv.data()) != 0 || ItConnectServer(ctx) != 0) {
        std::fprintf(stderr, "the client did not connect\n");
        return {};
    }
    char topic[33] = {};
    std::snprintf(topic, sizeof topic, "%sdorvAgentSub", kNode);
    auto pump = [&] {
        timeval tv{0, 0};
        while (ItNextEvent(ctx, &tv) > 0) ItDispatchEvent(ctx);
    };
    const std::size_t before = CountNow(run);
    const long long first = NowMicros();
    for (std::size_t i = 0; i < records;) {
        for (std::size_t k = 0; k < batch && i < records; ++k, ++i) {
            // The text the agent makes of the record: type, node, sequence,
            // flag, two time stamps, then the record's fields.
            const std::string clear = "-5|42|" + std::to_string(i) + "|0|2026-12-17 07:00:00.000|"
                                      "2026-12-17 06:59:59.123|2|1|/bench|s" + std::to_string(i) + "|" +
                                      std::to_string(NowMicros()) +
                                      "|2026-12-01  10:00:00|2026-11-30  09:00:00|5|NOT_QUARANTINED|NONE|0";
            const std::string cipher = Encipher(clear);
            ItPublishMessage(ctx, topic, cipher.data(), static_cast<int>(cipher.size()), -999.999);
        }
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WaitCount(run, before + records, 300)) std::fprintf(stderr, "not every straight message arrived\n");
    return Measure(run, Tagged("s", 10), first);
}

// The real brandel: files arrive on its drive one every 50 ms; each is
// reported as a -5 message whose ninth field is the file name.
Figures ThroughBrandel(AgentRun& run, const std::string& drive, std::size_t files) {
    std::map<std::string, double> madeAt;
    const std::size_t before = CountNow(run);
    const long long first = NowMicros();
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = "bench" + std::to_string(i) + ".bin";
        const std::string staged = run.root() / ("stage-" + name);
        kelvara_test::WriteFile(staged, std::string("\x7f" "ELF", 4) + "payload of " + name);
        madeAt[name] = static_cast<double>(NowMicros()) / 1e6;
        fs::rename(staged, drive + "/" + name);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WaitCount(run, before + files, 120)) std::fprintf(stderr, "not every file was reported\n");
    return Measure(
        run,
        [&madeAt](const std::string& text) -> std::optional<double> {
            if (text.rfind("-5|42|", 0) != 0) return std::nullopt;
            const auto f = kelvara::lists::SplitFields(text);
            if (f.size() <= 9) return std::nullopt;
            const auto it = madeAt.find(std::string(f[9]));
            if (it == madeAt.end()) return std::nullopt;
            return it->second;
        },
        first);
}

bool Registered(AgentRun& run) {
    if (run.server().Command("wait 12 2 20") != "ok 2") {
        std::fprintf(stderr, "the agent did not register\n");
        return false;
    }
    run.Send("1|5|0|10.0.0.1|42|user|0A0B|0");
    run.Send("59|4|42");
    return true;
}

int BrandelRun(std::size_t files) {
    AgentRun run;
    const std::string drive = InstallProtection(run);
    run.StartOstrel();
    if (!Registered(run)) return 1;
    // The server's list is the live one: the protection programs may link.
    const auto checksumAsked = [&] {
        for (const Published& p : run.Messages())
            if (p.text.rfind("104|", 0) == 0) return true;
        return false;
    };
    for (int i = 0; i < 400 && !checksumAsked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.Send("106|1|42|" + FileChecksumText((run.install() / "agent_whitelist.txt").c_str()));
    // Deciding and linked once a probe's report has reached the server.
    bool ready = false;
    for (int n = 0; n < 30 && !ready; ++n) {
        const std::string probe = "probe" + std::to_string(n) + ".bin";
        kelvara_test::WriteFile(run.root() / "stage-probe", std::string("\x7f" "ELF", 4) + probe);
        fs::rename(run.root() / "stage-probe", drive + "/" + probe);
        for (int i = 0; i < 40 && !ready; ++i) {
            for (const Published& p : run.Messages())
                ready = ready || (p.text.rfind("-5|42|", 0) == 0 && p.text.find("|" + probe + "|") != std::string::npos);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!ready) {
        std::fprintf(stderr, "no probe's report reached the server\n");
        KillInstalledPrograms(run);
        return 1;
    }
    const Figures sentry = ThroughBrandel(run, drive, files);
    const Figures straight = Straight(run, files, 1);
    std::printf("brandel through the agent: %zu of %zu files, p50 latency %.1f ms (file on the drive -> server)\n",
                sentry.received, files, sentry.p50Ms);
    std::printf("published straight by the client: %zu of %zu, p50 latency %.1f ms\n", straight.received, files,
                straight.p50Ms);
    KillInstalledPrograms(run);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--brandel")
        return BrandelRun(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200);
    const std::size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const std::size_t batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    AgentRun run;
    InstallStandIns(run);
    run.StartOstrel();
    if (!Registered(run)) return 1;
    run.Send("62|1|42|1|0");  // no usable list on the server: the list question is settled
    // Linked once the stand-in says so, and the first link has ended once a
    // probe record has reached the server: the clock starts after both.
    for (int i = 0; i < 400 && kelvara_test::ReadFile(run.install() / "brandel.events").find("linked") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kelvara_test::WriteFile(run.install() / "brandel.send.part", Record("probe", 0));
    fs::rename(run.install() / "brandel.send.part", run.install() / "brandel.send");
    bool probed = false;
    for (int i = 0; i < 1200 && !probed; ++i) {
        for (const Published& p : run.Messages()) probed = probed || p.text.find("|/bench|probe0|") != std::string::npos;
        if (!probed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!probed) {
        std::fprintf(stderr, "the probe record did not reach the server\n");
        return 1;
    }

    const Figures agent = ThroughTheAgent(run, records, batch);
    const Figures straight = Straight(run, records, batch);
    std::printf("through the agent: %zu of %zu records, %.0f records/s, p50 latency %.1f ms\n", agent.received,
                records, agent.received / agent.seconds, agent.p50Ms);
    std::printf("published straight by the client: %zu of %zu, %.0f records/s, p50 latency %.1f ms\n",
                straight.received, records, straight.received / straight.seconds, straight.p50Ms);
    KillInstalledPrograms(run);
    return 0;
}
