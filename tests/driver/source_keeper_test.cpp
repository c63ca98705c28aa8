// The source keeper with the real proc connector and /proc poll, and stand-in
// sources that break on cue: the check when reporting goes on, the
// replacement of a source that ended, and a start that fails while no
// source works.
#include "driver/source_keeper.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "driver/proc_connector.h"
#include "driver/proc_poll.h"
#include "driver/spawnmon_driver.h"
#include "spawnmon_fixture.h"
#include "test_env.h"

namespace spawnmon {
namespace {

using namespace std::chrono_literals;

// Starts, then delivers nothing: a connector whose events stopped coming.
class SilentSource : public ProcessSource {
public:
    SourceStart Start(SourceCallbacks) override { return SourceStart::Started; }
    void Stop() override {}
    const char* Name() const override { return "proc connector"; }
};

// A source that cannot start at all.
class DeadSource : public SilentSource {
public:
    SourceStart Start(SourceCallbacks) override { return SourceStart::Refused; }
};

// A real source whose end can be brought about by the test.
class BreakableSource : public ProcessSource {
public:
    BreakableSource(std::unique_ptr<ProcessSource> inner, std::atomic<BreakableSource*>& current)
        : inner_(std::move(inner)), current_(current) {}
    ~BreakableSource() override { current_.compare_exchange_strong(self_, nullptr); }
    SourceStart Start(SourceCallbacks callbacks) override {
        failed_ = callbacks.failed;
        self_ = this;
        current_ = this;
        return inner_->Start(std::move(callbacks));
    }
    void Stop() override { inner_->Stop(); }
    const char* Name() const override { return inner_->Name(); }
    void Break() {
        inner_->Stop();
        failed_("receive failed");
    }

private:
    std::unique_ptr<ProcessSource> inner_;
    std::atomic<BreakableSource*>& current_;
    BreakableSource* self_ = nullptr;
    std::function<void(const std::string&)> failed_;
};

std::unique_ptr<ProcessSource> RealConnector(std::string& why) {
    auto c = std::make_unique<ProcConnector>();
    if (!c->Open(why)) return nullptr;
    return c;
}

class SourceKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the proc connector needs root; run as root";
    }

    // A keeper in front of a driver, as the daemon wires them.
    void Wire(SourceKeeper::Factory factory) {
        SourceKeeper::Settings s;
        s.pollInterval = 10ms;
        s.selfTestProgram = {kelvara_test::TestBinPath("spawnmon_child"), "0"};
        s.selfTestTimeout = 1000ms;
        SourceCallbacks toDriver;
        toDriver.event = [this](std::uint32_t parent, std::uint32_t pid, bool create) {
            driver_.ProcessCallback(parent, pid, create);
        };
        keeper_ = std::make_unique<SourceKeeper>(
            s, toDriver, [this] { ++wakes_; },
            [this](const std::string& line) {
                std::lock_guard lock(mu_);
                log_ += line + "\n";
            },
            std::move(factory));
        keeper_->Probe();
        driver_.SetReportingHooks([this] { return keeper_->Begin(); }, [this] { keeper_->End(); });
    }

    plat::NTSTATUS Switch(bool on) {
        const std::uint8_t b = on ? 1 : 0;
        return driver_.DispatchIoctl(IOCTL_ACTIVATE, {&b, 1}, 0).status;
    }

    std::string Log() {
        std::lock_guard lock(mu_);
        return log_;
    }

    // True once a creation record of a program started now comes through.
    bool CreationArrives(int childMs) {
        const pid_t child = spawnmon_test::SpawnChild(childMs);
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            if (driver_.Queue().Unread() == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const IoResult read = driver_.DispatchIoctl(IOCTL_READ_EVENT, {}, kCallbackInfoSize);
            const _ProcessCallbackInfo r = DecodeCallbackInfo(read.output.data());
            seen = r.bCreate && r.hProcessId == static_cast<std::uint32_t>(child);
        }
        spawnmon_test::Reap(child);
        return seen;
    }

    Driver driver_{8192, nullptr};
    std::unique_ptr<SourceKeeper> keeper_;
    std::atomic<int> wakes_{0};
    std::mutex mu_;
    std::string log_;
};

// The connector passed its check at start-up but delivers nothing by the
// time reporting goes on: the check then notices and polling takes over.
TEST_F(SourceKeeperTest, ConnectorThatBrokeSinceStartUpIsNoticedWhenReportingGoesOn) {
    int connectors = 0;
    Wire([&](SourceKind kind, std::string& why) -> std::unique_ptr<ProcessSource> {
        if (kind == SourceKind::Poll) return std::make_unique<ProcPoll>(10ms);
        if (connectors++ == 0) return RealConnector(why);
        return std::make_unique<SilentSource>();
    });
    EXPECT_EQ(keeper_->Kind(), SourceKind::Connector) << Log();
    ASSERT_EQ(Switch(true), plat::STATUS_SUCCESS);
    EXPECT_EQ(keeper_->Kind(), SourceKind::Poll);
    EXPECT_NE(Log().find("proc connector refused (no event for the self-test program); polling /proc instead"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(CreationArrives(500));
}

// A source that ends on its own is replaced, and records flow again.
TEST_F(SourceKeeperTest, SourceThatEndsIsReplaced) {
    std::atomic<BreakableSource*> current{nullptr};
    bool connectorRefused = false;
    Wire([&](SourceKind kind, std::string& why) -> std::unique_ptr<ProcessSource> {
        std::unique_ptr<ProcessSource> inner;
        if (kind == SourceKind::Poll) {
            inner = std::make_unique<ProcPoll>(10ms);
        } else if (connectorRefused) {
            why = "refused";
            return nullptr;
        } else {
            inner = RealConnector(why);
        }
        return inner ? std::make_unique<BreakableSource>(std::move(inner), current) : nullptr;
    });
    ASSERT_EQ(Switch(true), plat::STATUS_SUCCESS);
    ASSERT_TRUE(CreationArrives(0));

    // First the connector comes back; the next time it is refused and
    // polling takes over.
    for (const char* comesBack : {"proc connector", "/proc poll"}) {
        SCOPED_TRACE(comesBack);
        const int wakesBefore = wakes_;
        BreakableSource* running = current.load();
        ASSERT_NE(running, nullptr) << "no source runs";
        running->Break();
        EXPECT_GT(wakes_, wakesBefore);
        EXPECT_FALSE(keeper_->Tend());
        EXPECT_NE(Log().find(std::string("process events come from the ") + comesBack + " again"),
                  std::string::npos)
            << Log();
        EXPECT_TRUE(CreationArrives(500));
        connectorRefused = true;
    }
    EXPECT_NE(Log().find("the proc connector ended (receive failed)"), std::string::npos) << Log();
}

// With no source that works, switching on fails and reporting stays off.
TEST_F(SourceKeeperTest, SwitchingOnFailsWhileNoSourceWorks) {
    bool pollWorks = true;
    std::atomic<BreakableSource*> current{nullptr};
    Wire([&](SourceKind kind, std::string& why) -> std::unique_ptr<ProcessSource> {
        if (kind == SourceKind::Connector) {
            why = "refused";
            return nullptr;
        }
        if (!pollWorks) return std::make_unique<DeadSource>();
        return std::make_unique<BreakableSource>(std::make_unique<ProcPoll>(10ms), current);
    });
    ASSERT_EQ(Switch(true), plat::STATUS_SUCCESS);
    pollWorks = false;
    ASSERT_NE(current.load(), nullptr);
    current.load()->Break();
    EXPECT_TRUE(keeper_->Tend()) << "reporting is on without a source";
    EXPECT_NE(Log().find("no process source works"), std::string::npos) << Log();

    ASSERT_EQ(Switch(false), plat::STATUS_SUCCESS);
    EXPECT_EQ(Switch(true), plat::STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(driver_.Reporting());
    pollWorks = true;
    EXPECT_EQ(Switch(true), plat::STATUS_SUCCESS);
    EXPECT_TRUE(CreationArrives(500));
}

}  // namespace
}  // namespace spawnmon
