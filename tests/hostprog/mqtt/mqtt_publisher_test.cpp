#include "mqtt_publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "broker.h"
#include "mqtt_messages.h"
#include "support.h"
#include "time_text.h"
#include "write_policy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv830host::MqttConfig;
using kv830host::MqttPublisher;
using kv830host::RoundPtr;
using mqtttest::Broker;
using mqtttest::Message;
using mqtttest::Subscriber;

Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string error;
    reader->parse(text.data(), text.data() + text.size(), &v, &error);
    return v;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The round numbers in the order they arrived on `topic` ("cycle" or "history") or on
// both ("").
std::vector<unsigned long long> round_numbers(const std::vector<Message>& all,
                                              const std::string& prefix,
                                              const std::string& topic = "") {
    std::vector<unsigned long long> numbers;
    for (const Message& m : all) {
        const bool cycle = m.topic == prefix + "/cycle";
        const bool history = m.topic == prefix + "/history";
        if ((cycle && topic != "history") || (history && topic != "cycle")) {
            numbers.push_back(parse_json(m.payload)["number"].asUInt64());
        }
    }
    return numbers;
}

// Each number once, in the order of first arrival (a resend after a lost acknowledgement
// may repeat one).
std::vector<unsigned long long> first_arrivals(const std::vector<unsigned long long>& all) {
    std::vector<unsigned long long> out;
    for (const unsigned long long n : all) {
        if (std::find(out.begin(), out.end(), n) == out.end()) {
            out.push_back(n);
        }
    }
    return out;
}

std::vector<unsigned long long> range(unsigned long long first, unsigned long long last) {
    std::vector<unsigned long long> out;
    for (unsigned long long n = first; n <= last; ++n) {
        out.push_back(n);
    }
    return out;
}

class MqttPublisherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(broker_.start(error)) << error;
        prefix_ = mqtttest::unique_prefix(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    std::unique_ptr<Subscriber> subscribe(const std::string& topic, const std::string& id = "",
                                          bool persistent = false) {
        auto sub = std::make_unique<Subscriber>(broker_.port(), topic, id, persistent);
        std::string error;
        EXPECT_TRUE(sub->connect(error)) << error;
        return sub;
    }

    Broker broker_;
    std::string prefix_;
};

TEST_F(MqttPublisherTest, SnapshotArrivesByteForByteWithItsCycleAndStatus) {
    const auto sub = subscribe(prefix_ + "/#");
    MqttPublisher publisher(mqtttest::make_config(broker_.url(), prefix_));
    std::string error;
    ASSERT_TRUE(publisher.start(error)) << error;
    ASSERT_TRUE(wait_until([&] { return publisher.counters().connected; }, 10s));

    std::vector<RoundPtr> reports = {mqtttest::make_report(1), mqtttest::make_report(2, false),
                                     mqtttest::make_report(3)};
    for (const RoundPtr& r : reports) {
        publisher.submit(r);
    }
    ASSERT_TRUE(sub->wait_count(prefix_ + "/cycle", 3, 10s));
    ASSERT_TRUE(sub->wait_count(prefix_ + "/snapshot", 2, 10s));
    const std::vector<Message> snapshots = sub->on(prefix_ + "/snapshot");
    ASSERT_EQ(snapshots.size(), 2U);  // the failed cycle has no snapshot
    EXPECT_EQ(snapshots[0].payload, reports[0]->snapshot);
    EXPECT_EQ(snapshots[1].payload, reports[2]->snapshot);
    EXPECT_GT(snapshots[0].payload.size(), 5000U);

    const std::vector<Message> cycles = sub->on(prefix_ + "/cycle");
    ASSERT_EQ(cycles.size(), 3U);
    const Json::Value failed = parse_json(cycles[1].payload);
    EXPECT_EQ(failed["number"].asUInt64(), 2U);
    EXPECT_FALSE(failed["completed"].asBool());
    EXPECT_EQ(failed["failed"].asUInt(), 8U);
    EXPECT_TRUE(failed["last_completed"].isNull());

    const std::vector<Message> status = sub->on(prefix_ + "/status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.front().payload, "online");
    ASSERT_TRUE(wait_until([&] { return publisher.counters().published == 3; }, 10s));
    EXPECT_EQ(publisher.counters().queue_depth, 0U);

    // A clean exit says "offline", retained for whoever comes later.
    publisher.stop();
    ASSERT_TRUE(sub->wait_for(
        [&](const std::vector<Message>& all) {
            return !all.empty() && all.back().topic == prefix_ + "/status" &&
                   all.back().payload == "offline";
        },
        10s));
    const auto late = subscribe(prefix_ + "/status");
    ASSERT_TRUE(late->wait_count(prefix_ + "/status", 1, 5s));
    EXPECT_EQ(late->on(prefix_ + "/status").front().payload, "offline");
    EXPECT_TRUE(late->on(prefix_ + "/status").front().retained);
}

TEST_F(MqttPublisherTest, SnapshotIsRetainedOnlyWhenAskedFor) {
    for (const bool retain : {false, true}) {
        SCOPED_TRACE(retain ? "--mqtt-retain" : "default");
        const std::string prefix = prefix_ + (retain ? "/r" : "/n");
        kv830host::MqttSettings settings;
        settings.retain = retain;
        MqttPublisher publisher(mqtttest::make_config(broker_.url(), prefix, settings));
        std::string error;
        ASSERT_TRUE(publisher.start(error)) << error;
        publisher.submit(mqtttest::make_report(5));
        ASSERT_TRUE(wait_until([&] { return publisher.counters().published == 1; }, 10s));
        const auto late = subscribe(prefix + "/snapshot");
        const bool got = late->wait_count(prefix + "/snapshot", 1, retain ? 5000ms : 500ms);
        EXPECT_EQ(got, retain);
    }
}

// Rounds of an outage shorter than the queue: the newest goes out as the live state, the
// others on PREFIX/history with their own times and snapshots, never on cycle.
TEST_F(MqttPublisherTest, BrokerRestartLosesNoCycleWithinTheBound) {
    // A persistent session: the broker keeps our subscription and queues for us while
    // this subscriber reconnects, so what the publisher sends first is not missed.
    const auto sub = subscribe(prefix_ + "/#", "restart-sub-" + std::to_string(getpid()), true);
    MqttConfig config = mqtttest::make_config(broker_.url(), prefix_);
    config.queue_rounds = 20;
    MqttPublisher publisher(config);
    std::string error;
    ASSERT_TRUE(publisher.start(error)) << error;
    ASSERT_TRUE(wait_until([&] { return publisher.counters().connected; }, 10s));
    std::map<unsigned long long, std::string> sent;
    for (unsigned long long n = 1; n <= 3; ++n) {
        const RoundPtr r = mqtttest::make_report(n);
        sent[n] = r->snapshot;
        publisher.submit(r);
    }
    ASSERT_TRUE(sub->wait_count(prefix_ + "/cycle", 3, 10s));
    // Acknowledged by the broker, so that only what is submitted while it is away waits.
    ASSERT_TRUE(wait_until([&] { return publisher.counters().published == 3; }, 10s));

    broker_.stop();
    ASSERT_TRUE(wait_until([&] { return !publisher.counters().connected; }, 10s));
    for (unsigned long long n = 4; n <= 15; ++n) {
        const RoundPtr r = mqtttest::make_report(n, n != 9);
        sent[n] = r->snapshot;
        publisher.submit(r);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(publisher.counters().queue_depth, 12U);
    ASSERT_TRUE(broker_.start(error)) << error;

    // The failed round 9 has no snapshot to send later.
    std::vector<unsigned long long> expected = range(1, 15);
    expected.erase(std::find(expected.begin(), expected.end(), 9ULL));
    ASSERT_TRUE(sub->wait_for(
        [&](const std::vector<Message>& all) {
            std::vector<unsigned long long> got = first_arrivals(round_numbers(all, prefix_));
            std::sort(got.begin(), got.end());
            return got == expected;
        },
        30s))
        << ::testing::PrintToString(round_numbers(sub->messages(), prefix_));
    EXPECT_EQ(first_arrivals(round_numbers(sub->messages(), prefix_, "cycle")),
              (std::vector<unsigned long long>{1, 2, 3, 15}));
    EXPECT_EQ(first_arrivals(round_numbers(sub->messages(), prefix_, "history")),
              (std::vector<unsigned long long>{4, 5, 6, 7, 8, 10, 11, 12, 13, 14}));
    ASSERT_TRUE(wait_until([&] { return publisher.counters().queue_depth == 0; }, 10s));
    const kv830host::MqttCounters counters = publisher.counters();
    EXPECT_EQ(counters.dropped, 0U);
    EXPECT_EQ(counters.published, 14U);
    EXPECT_EQ(counters.replayed, 10U);
    EXPECT_GE(counters.reconnects, 1U);
    // Each round's own time and snapshot, the snapshot as an object in the history message.
    for (const Message& m : sub->on(prefix_ + "/history")) {
        const Json::Value v = parse_json(m.payload);
        const unsigned long long n = v["number"].asUInt64();
        SCOPED_TRACE(n);
        EXPECT_EQ(v["data_id"].asUInt(), 1U);
        EXPECT_EQ(v["time"].asString(),
                  kv830host::format_time_utc(mqtttest::make_report(n)->end_unix_ms));
        EXPECT_EQ(v["snapshot"], parse_json(sent[n]));
    }
    const std::vector<Message> snapshots = sub->on(prefix_ + "/snapshot");
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(snapshots.back().payload, sent[15]);
}

TEST_F(MqttPublisherTest, FullQueueDropsTheOldestAndCountsThem) {
    const auto sub = subscribe(prefix_ + "/#", "bound-sub-" + std::to_string(getpid()), true);
    broker_.stop();
    MqttConfig config = mqtttest::make_config(broker_.url(), prefix_);
    config.queue_rounds = 5;
    MqttPublisher publisher(config);
    std::string error;
    ASSERT_TRUE(publisher.start(error)) << error;
    for (unsigned long long n = 1; n <= 12; ++n) {
        publisher.submit(mqtttest::make_report(n));
    }
    kv830host::MqttCounters counters = publisher.counters();
    EXPECT_EQ(counters.queue_depth, 5U);
    EXPECT_EQ(counters.dropped, 7U);
    EXPECT_FALSE(counters.connected);
    ASSERT_TRUE(broker_.start(error)) << error;
    ASSERT_TRUE(sub->wait_for(
        [&](const std::vector<Message>& all) {
            std::vector<unsigned long long> got = first_arrivals(round_numbers(all, prefix_));
            std::sort(got.begin(), got.end());
            return got == range(8, 12);
        },
        30s))
        << ::testing::PrintToString(round_numbers(sub->messages(), prefix_));
    ASSERT_TRUE(wait_until([&] { return publisher.counters().queue_depth == 0; }, 10s));
    counters = publisher.counters();
    EXPECT_EQ(counters.dropped, 7U);
    EXPECT_EQ(counters.published, 5U);
    EXPECT_EQ(counters.replayed, 4U);
}

// Two publishers with one client id: the broker gives the session to the newer one, and
// the one that lost it does not take it back at once, so the last will does not fire
// again and again. The broker of the tests (mosquitto 2.0.11) closes the older session
// without the reason MQTT 5 has for it, so the rule for a close without a reason decides.
TEST_F(MqttPublisherTest, SessionTakenOverBacksOffAndSaysSo) {
    const auto sub = subscribe(prefix_ + "/status");
    const MqttConfig config = mqtttest::make_config(broker_.url(), prefix_);
    std::string lines;
    std::mutex lines_mutex;
    const auto keep = [&](const std::string& line) {
        const std::lock_guard<std::mutex> lock(lines_mutex);
        lines += line + "\n";
    };
    MqttPublisher first(config);
    first.set_log(keep);
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;
    ASSERT_TRUE(wait_until([&] { return first.counters().connected; }, 10s));
    MqttPublisher second(config);
    second.set_log(keep);
    ASSERT_TRUE(second.start(error)) << error;
    const auto takeovers = [&] { return first.counters().takeovers + second.counters().takeovers; };
    ASSERT_TRUE(wait_until([&] { return takeovers() == 1; }, 20s)) << broker_.log();
    MqttPublisher& gave_up = first.counters().takeovers == 1 ? first : second;
    MqttPublisher& holds = &gave_up == &first ? second : first;
    EXPECT_TRUE(gave_up.counters().taken_over);
    EXPECT_EQ(gave_up.note(), "mqtt: another client uses client id kv830-testhost-1");
    EXPECT_EQ(holds.note(), "");
    ASSERT_TRUE(wait_until([&] { return holds.counters().connected; }, 10s));
    // Long enough for many take-overs had the one that gave up come back at once.
    const std::size_t wills_before = sub->on(prefix_ + "/status").size();
    const unsigned long long attempts = first.counters().reconnects + second.counters().reconnects;
    std::this_thread::sleep_for(3s);
    // cppcheck-suppress knownConditionTrueFalse ; the publishers' threads count them meanwhile
    EXPECT_EQ(first.counters().reconnects + second.counters().reconnects, attempts);
    EXPECT_FALSE(gave_up.counters().connected);
    EXPECT_TRUE(holds.counters().connected);
    EXPECT_EQ(takeovers(), 1U);
    EXPECT_EQ(sub->on(prefix_ + "/status").size(), wills_before);
    // At exit the one that gave up does not take the session back to say goodbye.
    gave_up.stop();
    EXPECT_TRUE(holds.counters().connected);
    first.stop();
    second.stop();
    const std::lock_guard<std::mutex> lock(lines_mutex);
    EXPECT_NE(lines.find("another client uses client id kv830-testhost-1 (the broker closed 3 "
                         "sessions in a row within 5 s of accepting them); not taking the session "
                         "back for 30 s"),
              std::string::npos)
        << lines;
}

TEST_F(MqttPublisherTest, KilledProgramGoesOfflineThroughItsLastWill) {
    const auto sub = subscribe(prefix_ + "/status");
    constexpr int kKeepalive = 5;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        const std::string keepalive = std::to_string(kKeepalive);
        execl(KV830_MQTT_HOLDER, KV830_MQTT_HOLDER, broker_.url().c_str(), prefix_.c_str(),
              keepalive.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char line[32] = {};
    const ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    EXPECT_EQ(std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0U), "connected\n");
    const bool online = sub->wait_for(
        [&](const std::vector<Message>& all) {
            return !all.empty() && all.back().payload == "online";
        },
        10s);
    const auto killed = Clock::now();
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(online);
    ASSERT_TRUE(sub->wait_for(
        [&](const std::vector<Message>& all) {
            return !all.empty() && all.back().payload == "offline";
        },
        20s));
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    EXPECT_LE(seconds, 1.5 * kKeepalive + 1.0);
    std::cout << "[ figure ] last will after kill -9: " << seconds << " s" << std::endl;
    const auto late = subscribe(prefix_ + "/status");
    ASSERT_TRUE(late->wait_count(prefix_ + "/status", 1, 5s));
    EXPECT_EQ(late->on(prefix_ + "/status").front().payload, "offline");
    EXPECT_TRUE(late->on(prefix_ + "/status").front().retained);
}

// Submit must not wait on the network, however the broker fails.
TEST_F(MqttPublisherTest, SubmitNeverBlocksWhateverTheBrokerDoes) {
    Broker guarded(0, {
                          {"plant", "right"}
    });
    std::string error;
    ASSERT_TRUE(guarded.start(error)) << error;
    const int nothing = mqtttest::free_port();
    struct Row {
        const char* what;
        std::string url;
        const char* said;  // a refused login is named as such, not as a broker away
    };
    // clang-format off
    const Row rows[] = {
        {"connection refused",      "mqtt://127.0.0.1:" + std::to_string(nothing),              "not reachable"},
        {"name does not resolve",   "mqtt://kv830-no-such-host.invalid:1883",                   "not reachable"},
        {"TLS to a plain listener", "mqtts://127.0.0.1:" + std::to_string(broker_.port()),      "not reachable"},
        {"wrong password",          "mqtt://plant:wrong@127.0.0.1:" + std::to_string(guarded.port()), "refused the login as kv830-testhost-1 (Not authorized)"},
        {"no credentials",          "mqtt://127.0.0.1:" + std::to_string(guarded.port()),       "refused the login as kv830-testhost-1 (Not authorized)"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MqttConfig config = mqtttest::make_config(row.url, prefix_);
        ASSERT_EQ(config.prefix, prefix_);
        config.queue_rounds = 20;
        config.connect_timeout_s = 2.0;
        MqttPublisher publisher(config);
        std::string lines;
        std::mutex lines_mutex;
        publisher.set_log([&](const std::string& line) {
            const std::lock_guard<std::mutex> lock(lines_mutex);
            lines += line + "\n";
        });
        ASSERT_TRUE(publisher.start(error)) << error;
        const RoundPtr report = mqtttest::make_report(1);
        double worst_ms = 0.0;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = Clock::now();
            publisher.submit(report);
            worst_ms = std::max(
                worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_LT(worst_ms, 50.0);
        const kv830host::MqttCounters counters = publisher.counters();
        EXPECT_EQ(counters.queue_depth, 20U);
        EXPECT_EQ(counters.dropped, 180U);
        EXPECT_FALSE(counters.connected);
        EXPECT_TRUE(wait_until([&] { return publisher.counters().reconnects >= 2; }, 20s));
        EXPECT_FALSE(publisher.counters().connected);
        publisher.stop();
        const std::lock_guard<std::mutex> lock(lines_mutex);
        EXPECT_NE(lines.find(row.said), std::string::npos) << lines;
        EXPECT_NE(lines.find("queue full (20 cycles, "), std::string::npos) << lines;
        EXPECT_NE(lines.find("dropping the oldest until the broker is back"), std::string::npos)
            << lines;
        std::cout << "[ figure ] " << row.what << ": worst submit " << worst_ms << " ms; " << lines;
    }
}

TEST_F(MqttPublisherTest, CredentialsFromAPasswordFile) {
    Broker guarded(0, {
                          {"plant", "p@ss:word"}
    });
    std::string error;
    ASSERT_TRUE(guarded.start(error)) << error;
    mqtttest::TempDir dir;
    const std::string password = dir.path() + "/password";
    std::ofstream(password) << "p@ss:word\n";
    ::chmod(password.c_str(), 0600);
    kv830host::MqttSettings settings;
    settings.url = "mqtt://plant@127.0.0.1:" + std::to_string(guarded.port());
    settings.password_file = password;
    settings.topic_prefix = prefix_;
    MqttConfig config;
    ASSERT_TRUE(kv830host::check_mqtt_settings(settings, 1, 1.0, "h", config, error)) << error;
    MqttPublisher publisher(config);
    ASSERT_TRUE(publisher.start(error)) << error;
    publisher.submit(mqtttest::make_report(1));
    EXPECT_TRUE(wait_until([&] { return publisher.counters().published == 1; }, 10s))
        << guarded.log();
}

TEST_F(MqttPublisherTest, TlsWithTheBrokersCertificateAndRetriesWithAWrongOne) {
    Broker secure(0, {}, true);
    std::string error;
    ASSERT_TRUE(secure.start(error)) << error;
    mqtttest::TempDir dir;
    const std::string stranger = dir.path() + "/stranger.crt";
    ASSERT_TRUE(mqtttest::make_certificate(stranger, dir.path() + "/stranger.key"));
    struct Row {
        const char* what;
        std::string ca;
        bool connects;
    };
    const Row rows[] = {
        {"the broker's certificate", secure.ca_file(), true },
        {"an unrelated certificate", stranger,         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kv830host::MqttSettings settings;
        settings.url = "mqtts://127.0.0.1:" + std::to_string(secure.port());
        settings.ca_file = row.ca;
        settings.topic_prefix = prefix_;
        MqttConfig config;
        ASSERT_TRUE(kv830host::check_mqtt_settings(settings, 1, 1.0, "h", config, error)) << error;
        config.backoff_min_s = 0.1;
        config.backoff_max_s = 0.5;
        MqttPublisher publisher(config);
        publisher.set_log([](const std::string&) {});
        ASSERT_TRUE(publisher.start(error)) << error;
        publisher.submit(mqtttest::make_report(1));
        if (row.connects) {
            EXPECT_TRUE(wait_until([&] { return publisher.counters().published == 1; }, 10s))
                << secure.log();
        } else {
            EXPECT_TRUE(wait_until([&] { return publisher.counters().reconnects >= 2; }, 20s));
            EXPECT_FALSE(publisher.counters().connected);
            EXPECT_EQ(publisher.counters().queue_depth, 1U);
        }
    }
}

// The program's rule for remote writes, in front of a line that records what reaches it.
class WriteRecorder {
  public:
    kv830host::RemoteWrites* writes() { return &policy_; }
    std::size_t count() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return commands_.size();
    }
    kv830host::WriteCommand command(std::size_t i) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return commands_.at(i);
    }
    // Answers as the polling thread would: from a thread of its own.
    void answer(std::size_t i, const kv830host::WriteOutcome& outcome) {
        kv830host::WriteDone done;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done = dones_.at(i);
        }
        std::thread([done, outcome] { done(outcome); }).join();
    }

  private:
    void record(const kv830host::WriteCommand& command, kv830host::WriteDone done) {
        const std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(command);
        dones_.push_back(std::move(done));
    }

    mutable std::mutex mutex_;
    std::vector<kv830host::WriteCommand> commands_;
    std::vector<kv830host::WriteDone> dones_;
    std::ostringstream audit_text_;
    kv830host::StatusSink audit_{audit_text_};
    kv830host::WritePolicy policy_{
        {{1, kv830host::WritableRegisters::settings_of_signal_table()}},
        audit_,
        [this](const kv830host::WriteCommand& c, kv830host::WriteDone done) {
            record(c, std::move(done));
        }};
};

TEST_F(MqttPublisherTest, MalformedWritesAreRefusedAndNothingIsHandedOn) {
    const auto sub = subscribe(prefix_ + "/write/result");
    kv830host::MqttSettings settings;
    settings.writes = true;
    MqttPublisher publisher(mqtttest::make_config(broker_.url(), prefix_, settings));
    WriteRecorder recorder;
    publisher.set_remote_writes(recorder.writes());
    std::string error;
    ASSERT_TRUE(publisher.start(error)) << error;
    ASSERT_TRUE(wait_until([&] { return publisher.counters().connected; }, 10s));
    // Give the publisher's subscription a moment to settle at the broker.
    std::this_thread::sleep_for(200ms);
    struct Row {
        std::string payload;
        const char* reason;
    };
    // clang-format off
    const Row rows[] = {
        {"not json",                                    "not valid JSON"              },
        {R"({"register": 19, "values": [1])",           "not valid JSON"              },
        {"[1, 2]",                                      "not an object"               },
        {R"({"register": 9999, "values": [1]})",        "not an operator's setting"   },
        {R"({"register": 19, "values": [1.5]})",        "not an integer"              },
        {R"({"register": 19, "values": []})",           "empty"                       },
        {R"({"register": 19, "values": [70000]})",      "outside 0 to 65535"          },
        {R"({"register": 19, "values": [)" + std::string(200, '1').insert(1, ",") + "]}",
         "outside 0 to 65535"                                                         },
        {R"({"register": 246, "values": [)" +
             [] {
                 std::string v;
                 for (int i = 0; i < 124; ++i) {
                     v += (i > 0 ? "," : "") + std::to_string(i);
                 }
                 return v;
             }() +
             "]}",
         "at most 123"                                                                },
        {std::string("\0\xff{", 3),                     "not valid JSON"              },
    };
    // clang-format on
    for (const Row& row : rows) {
        ASSERT_TRUE(sub->publish(prefix_ + "/write", row.payload));
    }
    ASSERT_TRUE(sub->wait_count(prefix_ + "/write/result", std::size(rows), 10s));
    const std::vector<Message> results = sub->on(prefix_ + "/write/result");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].payload.substr(0, 60));
        const Json::Value v = parse_json(results[i].payload);
        EXPECT_EQ(v["outcome"].asString(), "refused");
        EXPECT_NE(v["reason"].asString().find(rows[i].reason), std::string::npos)
            << results[i].payload;
    }
    EXPECT_EQ(recorder.count(), 0U);
    // All but the one the rule refused were refused before it saw them.
    EXPECT_EQ(publisher.counters().writes_refused, std::size(rows) - 1);

    // A valid command goes to the polling side, and its outcome comes back.
    ASSERT_TRUE(sub->publish(prefix_ + "/write", R"({"register": 246, "values": [5]})"));
    ASSERT_TRUE(sub->publish(prefix_ + "/write", R"({"register": 23, "values": [1, 2, 3]})"));
    ASSERT_TRUE(wait_until([&] { return recorder.count() == 2; }, 10s));
    EXPECT_EQ(recorder.command(0).address, 246);
    EXPECT_EQ(recorder.command(0).values, std::vector<std::uint16_t>{5});
    EXPECT_EQ(recorder.command(0).data_id, 1U);
    EXPECT_EQ(recorder.command(1).address, 23);
    EXPECT_EQ(recorder.command(1).values, (std::vector<std::uint16_t>{1, 2, 3}));
    recorder.answer(0, {kv830host::WriteOutcome::Kind::Confirmed, "", false});
    recorder.answer(1, {kv830host::WriteOutcome::Kind::NotConfirmed, "echo 1 of 3", false});
    ASSERT_TRUE(sub->wait_count(prefix_ + "/write/result", std::size(rows) + 2, 10s));
    const std::vector<Message> all = sub->on(prefix_ + "/write/result");
    const Json::Value confirmed = parse_json(all[std::size(rows)].payload);
    EXPECT_EQ(confirmed["register"].asInt(), 246);
    EXPECT_EQ(confirmed["values"][0].asInt(), 5);
    EXPECT_EQ(confirmed["outcome"].asString(), "confirmed");
    const Json::Value not_confirmed = parse_json(all[std::size(rows) + 1].payload);
    EXPECT_EQ(not_confirmed["register"].asInt(), 23);
    EXPECT_EQ(not_confirmed["outcome"].asString(), "not confirmed");
    EXPECT_EQ(not_confirmed["reason"].asString(), "echo 1 of 3");
}

TEST_F(MqttPublisherTest, WritesAreIgnoredUnlessEnabled) {
    const auto sub = subscribe(prefix_ + "/#");
    MqttPublisher publisher(mqtttest::make_config(broker_.url(), prefix_));
    WriteRecorder recorder;
    publisher.set_remote_writes(recorder.writes());
    std::string error;
    ASSERT_TRUE(publisher.start(error)) << error;
    ASSERT_TRUE(wait_until([&] { return publisher.counters().connected; }, 10s));
    ASSERT_TRUE(sub->publish(prefix_ + "/write", R"({"register": 246, "values": [5]})"));
    // Wait for something that comes after the write command has passed the broker.
    publisher.submit(mqtttest::make_report(1));
    ASSERT_TRUE(sub->wait_count(prefix_ + "/cycle", 1, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.count(), 0U);
    EXPECT_TRUE(sub->on(prefix_ + "/write/result").empty());
}

TEST_F(MqttPublisherTest, DiscoveryIsSentAgainWhenHomeAssistantComesOnline) {
    const std::string ha = prefix_ + "/ha";
    const auto sub = subscribe(ha + "/device/#");
    kv830host::MqttSettings settings;
    settings.ha_discovery = true;
    settings.ha_prefix = ha;
    MqttPublisher publisher(mqtttest::make_config(broker_.url(), prefix_, settings));
    std::string error;
    ASSERT_TRUE(publisher.start(error)) << error;
    ASSERT_TRUE(sub->wait_count(ha + "/device/kv830_1/config", 1, 10s));
    const std::string first = sub->on(ha + "/device/kv830_1/config").front().payload;
    EXPECT_EQ(parse_json(first)["cmps"].size(), 297U);
    ASSERT_TRUE(sub->publish(ha + "/status", "offline"));
    ASSERT_TRUE(sub->publish(ha + "/status", "online"));
    ASSERT_TRUE(sub->wait_count(ha + "/device/kv830_1/config", 2, 10s));
    EXPECT_EQ(sub->on(ha + "/device/kv830_1/config")[1].payload, first);
    // Retained, so a Home Assistant that starts later finds it too.
    const auto late = subscribe(ha + "/device/#");
    ASSERT_TRUE(late->wait_count(ha + "/device/kv830_1/config", 1, 5s));
    EXPECT_TRUE(late->on(ha + "/device/kv830_1/config").front().retained);
    // Clean up the retained discovery so that nothing lingers in the test broker.
    EXPECT_TRUE(sub->publish(ha + "/device/kv830_1/config", "", true));
}

// Delay from submit() to the snapshot's arrival at a subscriber on the same machine.
TEST_F(MqttPublisherTest, DelayFromSubmitToSubscriber) {
    const auto sub = subscribe(prefix_ + "/snapshot");
    MqttPublisher publisher(mqtttest::make_config(broker_.url(), prefix_));
    std::string error;
    ASSERT_TRUE(publisher.start(error)) << error;
    ASSERT_TRUE(wait_until([&] { return publisher.counters().connected; }, 10s));
    constexpr int kCycles = 200;
    std::vector<RoundPtr> reports;
    for (int i = 1; i <= kCycles; ++i) {
        reports.push_back(mqtttest::make_report(static_cast<unsigned long long>(i)));
    }
    std::vector<Clock::time_point> submitted;
    for (const RoundPtr& r : reports) {
        submitted.push_back(Clock::now());
        publisher.submit(r);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(sub->wait_count(prefix_ + "/snapshot", kCycles, 30s));
    const std::vector<Message> got = sub->on(prefix_ + "/snapshot");
    std::vector<double> delays_ms;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        ASSERT_EQ(got[i].payload, reports[i]->snapshot);
        delays_ms.push_back(
            std::chrono::duration<double, std::milli>(got[i].arrived - submitted[i]).count());
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    const double median = delays_ms[delays_ms.size() / 2];
    const double p99 = delays_ms[delays_ms.size() * 99 / 100];
    std::cout << "[ figure ] submit to subscriber, " << kCycles << " snapshots of "
              << reports[0]->snapshot.size() << " bytes: median " << median << " ms, p99 " << p99
              << " ms, max " << delays_ms.back() << " ms" << std::endl;
}

}  // namespace
