// The receiver's counters: the agent table and the metrics text.
#include "receiver-metrics.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// The address in network byte order, as agent_count takes it; a mistyped one fails the test and
// shows its text.
uint32_t ipv4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// Three reports from one address are interleaved with two other addresses, so the test catches
// both a repeated address entered as a new agent and a report counted for the wrong one.
TEST(AgentTable, CountsEachAddressApartAndKeepsTheLastTime) {
  agent_table t;
  // 10.0.0.9 sorts after 10.0.0.10 as text but before it as an address;
  // 9.0.0.1 before both, whichever byte order a wrong sort used.
  agent_count(t, ipv4("10.0.0.10"), timespec{100, 0});
  agent_count(t, ipv4("10.0.0.9"), timespec{101, 0});
  agent_count(t, ipv4("10.0.0.10"), timespec{102, 500'000'000});
  agent_count(t, ipv4("9.0.0.1"), timespec{103, 0});
  agent_count(t, ipv4("10.0.0.10"), timespec{104, 0});
  const auto list = agent_list(t);
  // ASSERT, because the loop below indexes the list up to 2 and must not run on a shorter one.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(t.size, 3u);
  const struct {
    const char* address;
    uint64_t reports;
    time_t last;
  } want[] = {{"9.0.0.1", 1, 103}, {"10.0.0.9", 1, 101}, {"10.0.0.10", 3, 104}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].address);
    EXPECT_EQ(list[i].address, ipv4(want[i].address));
    EXPECT_EQ(list[i].reports, want[i].reports);
    EXPECT_EQ(list[i].last.tv_sec, want[i].last);
  }
  EXPECT_EQ(t.untracked, 0u);
}

TEST(AgentTable, StopsGrowingAtItsCapacityAndCountsTheRestUntracked) {
  agent_table t;
  // A whole /20 and then some: addresses that differ in their low bits, as
  // forged sources of one flood would, collide in the hash as much as any.
  const uint32_t base = 0x0A000000;  // 10.0.0.0
  // The sum is made in host order so that the addresses are consecutive, then turned to the
  // network order the table holds. Of the 4196 calls the first 4096 fill the table and the last
  // 100 find it full. Each time is the index i, so a later report can be told from the first.
  for (uint32_t i = 0; i < agent_table_capacity + 100; ++i)
    agent_count(t, htonl(base + i), timespec{static_cast<time_t>(i), 0});
  EXPECT_EQ(t.size, agent_table_capacity);
  EXPECT_EQ(t.untracked, 100u);
  // Every address taken in is still counted; a further one is not taken.
  agent_count(t, htonl(base), timespec{9999, 0});
  // The last address taken in, 10.0.15.255. Finding it in a full table shows that the search for a
  // known address comes before the check of the capacity.
  agent_count(t, htonl(base + static_cast<uint32_t>(agent_table_capacity) - 1), timespec{9999, 0});
  agent_count(t, htonl(base + static_cast<uint32_t>(agent_table_capacity) + 500), timespec{9999, 0});
  EXPECT_EQ(t.size, agent_table_capacity);
  EXPECT_EQ(t.untracked, 101u);
  const auto list = agent_list(t);
  ASSERT_EQ(list.size(), agent_table_capacity);
  // Numeric order puts the first and the last address of the range at the ends of the list, and
  // these are the two that were counted a second time.
  EXPECT_EQ(list.front().address, htonl(base));
  EXPECT_EQ(list.front().reports, 2u);
  EXPECT_EQ(list.back().address, htonl(base + static_cast<uint32_t>(agent_table_capacity) - 1));
  EXPECT_EQ(list.back().reports, 2u);
  // The second report's time has replaced 4095, the index at which this address first came.
  EXPECT_EQ(list.back().last.tv_sec, 9999);
  // The 4094 entries between the ends had one report each; a lookup that stopped at the wrong slot
  // would show up here as a count of two.
  for (size_t i = 1; i + 1 < list.size(); ++i) ASSERT_EQ(list[i].reports, 1u) << i;
}

TEST(ReceiverMetricsText, EveryStatusTheDropsAndEachAgentWithHelpAndType) {
  receiver_counts c;
  // In the order of report_status: ok, bad header, bad length, bad checksum. The zero is there to
  // show that a status without reports still gets its sample.
  c.by_status = {120, 3, 0, 7};
  c.kernel_drops = 5;
  // A quarter is exact in a double, so the three decimals must read .250.
  c.start_time = 1797400000.25;
  agent_table t;
  agent_count(t, ipv4("192.0.2.7"), timespec{1797400100, 42'000'000});
  // One nanosecond short of the next second: the text must say 1797400110.999, where rounding
  // would give a time that has not come yet.
  agent_count(t, ipv4("192.0.2.7"), timespec{1797400110, 999'999'999});
  // Counted last but listed first below, as the agents go by address.
  agent_count(t, ipv4("127.0.0.2"), timespec{1797400105, 0});
  // Raised by hand, since agent_count would do so only after 4096 other addresses.
  ++t.untracked;
  // The whole text is compared, so the order of the metrics, the help texts and the absence of
  // inventory lines are all held fast. A new metric outside the inventory, or a reworded help
  // text, has to be entered here as well.
  EXPECT_EQ(
      receiver_metrics_text(c, t),
      "# HELP velm_receiver_reports_total Report datagrams the receiver read, by the outcome of "
      "their check.\n"
      "# TYPE velm_receiver_reports_total counter\n"
      "velm_receiver_reports_total{status=\"ok\"} 120\n"
      "velm_receiver_reports_total{status=\"bad header\"} 3\n"
      "velm_receiver_reports_total{status=\"bad length\"} 0\n"
      "velm_receiver_reports_total{status=\"bad checksum\"} 7\n"
      "# HELP velm_receiver_datagrams_dropped_total Datagrams the kernel dropped for the "
      "receiver's socket for want of room.\n"
      "# TYPE velm_receiver_datagrams_dropped_total counter\n"
      "velm_receiver_datagrams_dropped_total 5\n"
      "# HELP velm_receiver_agent_reports_total Good reports from an agent, by its sender "
      "address.\n"
      "# TYPE velm_receiver_agent_reports_total counter\n"
      "velm_receiver_agent_reports_total{agent=\"127.0.0.2\"} 1\n"
      "velm_receiver_agent_reports_total{agent=\"192.0.2.7\"} 2\n"
      "# HELP velm_receiver_last_report_timestamp_seconds When the last good report from an "
      "agent was read, in seconds since the epoch.\n"
      "# TYPE velm_receiver_last_report_timestamp_seconds gauge\n"
      "velm_receiver_last_report_timestamp_seconds{agent=\"127.0.0.2\"} 1797400105.000\n"
      "velm_receiver_last_report_timestamp_seconds{agent=\"192.0.2.7\"} 1797400110.999\n"
      "# HELP velm_receiver_untracked_reports_total Good reports from sender addresses beyond "
      "the 4096 the receiver counts apart.\n"
      "# TYPE velm_receiver_untracked_reports_total counter\n"
      "velm_receiver_untracked_reports_total 1\n"
      "# HELP velm_receiver_start_time_seconds When the receiver started, in seconds since the "
      "epoch.\n"
      "# TYPE velm_receiver_start_time_seconds gauge\n"
      "velm_receiver_start_time_seconds 1797400000.250\n");
  // Rejected is 3 + 0 + 7 = 10. The one untracked report is not mentioned, and the agents are the
  // two in the table.
  EXPECT_EQ(receiver_status_text(c, t), "120 good, 10 rejected, 5 dropped by the kernel, 2 agents");
  // The singular, with counts left at their defaults: the agents come from the table alone, so one
  // agent can stand beside 0 good.
  agent_table one;
  agent_count(one, ipv4("192.0.2.7"), timespec{1797400100, 0});
  EXPECT_EQ(receiver_status_text(receiver_counts{}, one),
            "0 good, 0 rejected, 0 dropped by the kernel, 1 agent");
}

TEST(ReceiverMetricsText, NoAgentsYetLeavesTheirMetricsWithoutSamplesAndCountsKeepAllDigits) {
  receiver_counts c;
  // The largest count, 2 to the 64th less one. A number passed through a double, with its 53 bits
  // of precision, would come out as 18446744073709551616.
  c.by_status = {UINT64_MAX, 0, 0, 0};
  const agent_table t;
  const std::string text = receiver_metrics_text(c, t);
  EXPECT_NE(text.find("velm_receiver_reports_total{status=\"ok\"} 18446744073709551615\n"),
            std::string::npos)
      << text;
  // The next metric's HELP line follows the TYPE line at once, which proves that no sample stands
  // between them.
  EXPECT_NE(text.find("# TYPE velm_receiver_agent_reports_total counter\n# HELP "
                      "velm_receiver_last_report_timestamp_seconds"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("agent=\""), std::string::npos) << text;
}

TEST(ReceiverMetricsText, TheInventorysCountsOnlyWithAnInventory) {
  receiver_counts c;
  const agent_table t;
  // The bare prefix also matches velm_receiver_devices_by_class, so this rules out both metrics.
  EXPECT_EQ(receiver_metrics_text(c, t).find("velm_receiver_devices"), std::string::npos);
  // Filled by position, in the order of inventory_figures' members: a member added in the middle
  // shifts the values after it. Most numbers differ, so that a figure printed under another's name
  // is noticed; the last one, 1234 milliseconds, must come out as 1.234 seconds.
  c.inventory = inventory_figures{1234, {1234, 5, 6, 0, 7, 2, 1}, 17, 2, 3, 4, true,
                                  {{"Windows", 3}, {"unknown", 1}}, 9, {10, 11, 12},
                                  {{"10.0.0.1", 700}, {"10.0.0.2", 3}}, {13, 14, 15, 16}, 17, 1234};
  const std::string text = receiver_metrics_text(c, t);
  // Each piece is looked for on its own, so the order of the pieces in the text is not checked.
  // Within a piece the lines must follow each other directly, which ties the samples to their TYPE
  // line and each label to its place in the array.
  for (const char* sample :
       {"# TYPE velm_receiver_devices gauge\nvelm_receiver_devices 1234\n",
        "# TYPE velm_receiver_device_events_total counter\n"
        "velm_receiver_device_events_total{kind=\"new device\"} 1234\n"
        "velm_receiver_device_events_total{kind=\"fingerprint changed\"} 5\n"
        "velm_receiver_device_events_total{kind=\"host name changed\"} 6\n"
        "velm_receiver_device_events_total{kind=\"vendor class changed\"} 0\n"
        "velm_receiver_device_events_total{kind=\"class changed\"} 7\n"
        "velm_receiver_device_events_total{kind=\"flood\"} 2\n"
        "velm_receiver_device_events_total{kind=\"flood ended\"} 1\n",
        "# TYPE velm_receiver_devices_by_class gauge\n"
        "velm_receiver_devices_by_class{class=\"Windows\"} 3\n"
        "velm_receiver_devices_by_class{class=\"unknown\"} 1\n",
        "# TYPE velm_receiver_inventory_refused_devices_total counter\n"
        "velm_receiver_inventory_refused_devices_total 9\n",
        "velm_receiver_inventory_removed_total{what=\"events\"} 10\n"
        "velm_receiver_inventory_removed_total{what=\"devices seen once\"} 11\n"
        "velm_receiver_inventory_removed_total{what=\"devices\"} 12\n",
        "# TYPE velm_receiver_inventory_longest_prune_batch_seconds gauge\n"
        "velm_receiver_inventory_longest_prune_batch_seconds 1.234\n",
        "# TYPE velm_receiver_inventory_probation_devices_total counter\n"
        "velm_receiver_inventory_probation_devices_total{what=\"held\"} 13\n"
        "velm_receiver_inventory_probation_devices_total{what=\"came back\"} 14\n"
        "velm_receiver_inventory_probation_devices_total{what=\"not back\"} 15\n"
        "velm_receiver_inventory_probation_devices_total{what=\"pushed out\"} 16\n",
        "# TYPE velm_receiver_inventory_probation_devices gauge\n"
        "velm_receiver_inventory_probation_devices 17\n",
        "# TYPE velm_receiver_new_devices_a_minute gauge\n"
        "velm_receiver_new_devices_a_minute{agent=\"10.0.0.1\"} 700\n"
        "velm_receiver_new_devices_a_minute{agent=\"10.0.0.2\"} 3\n",
        "velm_receiver_inventory_pending_devices 17\n",
        "velm_receiver_inventory_lost_reports_total 2\n",
        "velm_receiver_inventory_unkeyed_reports_total 3\n",
        "velm_receiver_inventory_unrecorded_changes_total 4\n", "velm_receiver_inventory_behind 1\n"})
    EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
  // Agents and devices are counted apart: none in the table, 1234 in the inventory. The closing
  // words come from behind being true.
  EXPECT_EQ(receiver_status_text(c, t),
            "0 good, 0 rejected, 0 dropped by the kernel, 0 agents, 1234 devices, inventory behind");
}

}  // namespace
