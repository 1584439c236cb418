// Servers and time slots: usage slots shaped by time slots, weights at times
// of day, the weighted draw, switching servers off, retry limits, and which
// hosts count as the manifests' servers.

#include "Packages/Streaming/FileManifest.h"

#include "Packages/Streaming/StreamingTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace
{
using namespace Quorvane::Streaming;
using Manifests::ServerItem;
using Manifests::TimeslotItem;
using StreamingTest::ManifestScope;

Quorvane::Time::Time At(const char* text)
{
    return TimeslotItem::ParseTimestamp(text);
}

TEST(FileManifestServersTest, ParseTimestamp)
{
    constexpr Quorvane::int64 k_minute = 60LL * 1000000000LL;
    EXPECT_EQ(At("0:00"), 0);
    EXPECT_EQ(At("6:30"), (6 * 60 + 30) * k_minute);
    EXPECT_EQ(At("23:59"), (23 * 60 + 59) * k_minute);
    EXPECT_EQ(At("7"), 7 * 60 * k_minute);
    EXPECT_EQ(At("junk"), 0);
    EXPECT_EQ(At("99:99"), (24 * 60 + 59) * k_minute) << "held to the day";
    EXPECT_EQ(At("-5:-5"), 0);
    const Quorvane::Time::Time now = TimeslotItem::GetAdjustedUtcTime();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 24 * 60 * k_minute);
    EXPECT_EQ(now % k_minute, 0);
}

TEST(FileManifestServersTest, TimeSlotsShapeTheUsage)
{
    struct Slot
    {
        const char* start;
        const char* end;
        int usage;
    };
    struct Probe
    {
        const char* time;
        int usage;
    };
    struct Row
    {
        const char* name;
        std::vector<Slot> inserted;
        std::vector<std::pair<const char*, int>> slots;
        std::vector<Probe> probes;
    };
    const Row rows[] = {
        {"the default slot only", {}, {{"0:00", 100}}, {{"0:00", 100}, {"12:00", 100}, {"23:59", 100}}},
        {"a slot within the day",
         {{"8:00", "17:00", 50}},
         {{"0:00", 100}, {"8:00", 50}, {"17:00", 100}},
         {{"7:59", 100}, {"8:00", 50}, {"16:59", 50}, {"17:00", 100}}},
        {"a slot over midnight",
         {{"22:00", "2:00", 10}},
         {{"0:00", 10}, {"2:00", 100}, {"22:00", 10}},
         {{"23:30", 10}, {"1:00", 10}, {"12:00", 100}}},
        {"equal start and end replace every slot",
         {{"8:00", "17:00", 50}, {"3:00", "3:00", 30}},
         {{"0:00", 30}},
         {{"9:00", 30}, {"18:00", 30}}},
        {"a slot before an existing one hands over to it",
         {{"12:00", "18:00", 40}, {"6:00", "13:00", 20}},
         {{"0:00", 100}, {"6:00", 20}, {"13:00", 40}, {"18:00", 100}},
         {{"6:30", 20}, {"12:30", 20}, {"13:30", 40}, {"19:00", 100}}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ServerItem server;
        for (const Slot& slot : row.inserted)
        {
            TimeslotItem item;
            item.starttime = At(slot.start);
            item.endtime = At(slot.end);
            item.usage = slot.usage;
            server.InsertTimeslot(item);
        }
        ASSERT_EQ(server.usageSlots.size(), row.slots.size());
        for (size_t i = 0; i < row.slots.size(); ++i)
        {
            EXPECT_EQ(server.usageSlots[i].start, At(row.slots[i].first)) << i;
            EXPECT_EQ(server.usageSlots[i].usage, row.slots[i].second) << i;
        }
        for (const Probe& probe : row.probes)
            EXPECT_EQ(server.GetUsage(At(probe.time)), probe.usage) << probe.time;
        server.active.store(false);
        EXPECT_EQ(server.GetUsage(At("12:00")), 0) << "an inactive server";
    }
}

TEST(FileManifestServersTest, TimeSlotsComeFromTheManifest)
{
    QuorvaneTest::TempDir dir;
    ManifestScope scope(dir.Path());
    ASSERT_TRUE(scope.Parse("server=s\nlocation=http://h/\ntimeslotid=night\n"
                            "timeslot=night\nstarttime=22:00\nendtime=2:00\nusage=10\n"));
    ASSERT_TRUE(scope.Info().FinalizeManifestItems());
    const ServerItem* server = scope.Info().GetServerItem("s");
    EXPECT_EQ(server->GetUsage(At("23:30")), 10);
    EXPECT_EQ(server->GetUsage(At("12:00")), 100);
}

class ServerChoiceTest : public ::testing::Test
{
protected:
    ServerChoiceTest() : m_scope(m_dir.Path()) {}

    /// The location GetRandomServerLocation draws when rand() next gives
    /// the value that the seed makes first.
    std::string DrawWithSeed(unsigned int seed, const std::vector<std::string>& ids, int& r, int total)
    {
        std::srand(seed);
        r = std::rand() % total;
        std::srand(seed);
        return m_scope.Info().GetRandomServerLocation(ids);
    }

    QuorvaneTest::TempDir m_dir;
    ManifestScope m_scope;
};

TEST_F(ServerChoiceTest, DrawsByWeight)
{
    ASSERT_TRUE(m_scope.Parse("server=a\nlocation=http://a/\ntimeslotid=w100\n"
                              "server=b\nlocation=http://b/\ntimeslotid=w300\n"
                              "server=off\nlocation=http://off/\ntimeslotid=w0\n"
                              "timeslot=w100\nusage=100\ntimeslot=w300\nusage=300\ntimeslot=w0\nusage=0\n"));
    ASSERT_TRUE(m_scope.Info().FinalizeManifestItems());
    int picks[2] = {0, 0};
    for (unsigned int seed = 1; seed <= 200; ++seed)
    {
        int r = 0;
        const std::string location = DrawWithSeed(seed, {}, r, 400);
        // a holds r in 0..99, b holds 100..399; the weightless server never.
        EXPECT_EQ(location, r < 100 ? "http://a/" : "http://b/") << r;
        ++picks[r < 100 ? 0 : 1];
    }
    EXPECT_GT(picks[0], 0);
    EXPECT_GT(picks[1], 0);
    EXPECT_EQ(m_scope.Info().GetServerItem("a")->pickCount.load(), picks[0]);
    EXPECT_EQ(m_scope.Info().GetServerItem("b")->pickCount.load(), picks[1]);
    EXPECT_EQ(m_scope.Info().GetServerItem("off")->pickCount.load(), 0);
    EXPECT_EQ(m_scope.Info().GetBandwidthDataString(),
              "b,0,a," + std::to_string(picks[0]) + ",1,b," + std::to_string(picks[1]) + ",1");

    // A list restricts the draw and keeps its own order; unknown ids drop out.
    int r = 0;
    EXPECT_EQ(DrawWithSeed(7, {"nobody", "b", "off"}, r, 300), "http://b/");
    EXPECT_EQ(m_scope.Info().GetRandomServerLocation({"off", "nobody"}), "");
}

TEST_F(ServerChoiceTest, RemotePathsAndSwitchingOff)
{
    ASSERT_TRUE(
        m_scope.Parse("file=a.kva\nsize=10\nname=a.kva\npath=sp\nvalidserver=flaky\nvalidserver=steady\n"
                      "file=only-flaky.kva\nsize=10\nname=o.kva\npath=sp\nvalidserver=flaky\n"
                      "serverpath=sp\npath=data/\n"
                      "server=flaky\nlocation=http://flaky:81/\ncandeactivate=1\nmaxretry=2\n"
                      "server=steady\nlocation=http://steady/\n"));
    ASSERT_TRUE(m_scope.Info().FinalizeManifestItems());
    const std::string a = ManifestScope::Key("a.kva");
    const std::string flakyOnly = ManifestScope::Key("only-flaky.kva");
    EXPECT_EQ(m_scope.Info().GetRemotePath(flakyOnly), "http://flaky:81/data/o.kva");
    EXPECT_EQ(m_scope.Info().GetRemotePath("no such key"), "");

    EXPECT_EQ(m_scope.Info().GetServerItemMaxRetry("HTTP://FLAKY:81/data/a.kva", a), 2);
    EXPECT_EQ(m_scope.Info().GetServerItemMaxRetry("http://steady/data/a.kva", a), 5);
    EXPECT_EQ(m_scope.Info().GetServerItemMaxRetry("http://elsewhere/a.kva", a), 5);
    EXPECT_EQ(m_scope.Info().GetServerItemMaxRetry("http://flaky:81/data/a.kva", "no such key"), 5);

    // Failures on the server that may be switched off take it out for good;
    // the other one stays.
    m_scope.Info().DeactivateServer("http://flaky:81/data/a.kva", "no such key");
    EXPECT_TRUE(m_scope.Info().GetServerItem("flaky")->active.load());
    m_scope.Info().DeactivateServer("http://steady/data/a.kva", a);
    EXPECT_TRUE(m_scope.Info().GetServerItem("steady")->active.load());
    m_scope.Info().DeactivateServer("http://Flaky:81/data/a.kva", a);
    EXPECT_FALSE(m_scope.Info().GetServerItem("flaky")->active.load());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(m_scope.Info().GetRemotePath(a), "http://steady/data/a.kva");
    // A file whose servers are all off has no remote path at all.
    EXPECT_EQ(m_scope.Info().GetRemotePath(flakyOnly), "");
    EXPECT_EQ(m_scope.Info().GetBandwidthDataString().find(",flaky,1,0"), 3u);
}

TEST_F(ServerChoiceTest, ServerHostsAreWhatTheLocationsName)
{
    ASSERT_TRUE(m_scope.Parse("server=a\nlocation=http://cdn.example:8080/game/\n"
                              "server=b\nlocation=http://Mirror.Example/\n"
                              "server=c\nlocation=file:///srv/\n"));
    struct Row
    {
        const char* url;
        bool server;
    };
    const Row rows[] = {
        {"http://cdn.example:8080/game/a.kva", true},
        {"http://cdn.example:8080/other/a.kva.3", true},
        {"http://CDN.example:8080/", true},
        {"http://cdn.example/game/a.kva", false},
        {"http://cdn.example:8081/game/a.kva", false},
        {"http://cdn.example:8080.evil/game/", false},
        {"http://cdn.example:8080@evil:8080/game/", false},
        {"http://mirror.example:80/x", true},
        {"http://mirror.example.evil/x", false},
        {"https://mirror.example/x", false},
        {"file:///srv/a.kva", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(m_scope.Info().IsServerHost(row.url), row.server) << row.url;
}

TEST(ThreadedFileManifestServersTest, DrawsOnTwoThreadsCountEveryPick)
{
    QuorvaneTest::TempDir dir;
    ManifestScope scope(dir.Path());
    ASSERT_TRUE(scope.Parse("server=a\nlocation=http://a/\nserver=b\nlocation=http://b/\n"));
    ManifestInfo& info = scope.Info();
    constexpr int k_draws = 2000;
    auto draw = [&info]
    {
        for (int i = 0; i < k_draws; ++i)
            info.GetRandomServerLocation({});
    };
    std::thread first(draw);
    std::thread second(draw);
    first.join();
    second.join();
    EXPECT_EQ(info.GetServerItem("a")->pickCount.load() + info.GetServerItem("b")->pickCount.load(),
              2 * k_draws);
}
} // namespace
