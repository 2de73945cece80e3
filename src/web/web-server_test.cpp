/*
 * Checks the server's parts without opening a socket: the comparison of secrets, the reading of
 * the password file, the rules for addresses, the report tally and the snapshot exchange. Most
 * tests run a table of named cases through one function. The tally and exchange tests are
 * sequences instead, where each step builds on the state the earlier ones left. The last test runs
 * a real writer thread against a reader to check that snapshots arrive whole and in order.
 */
#include "web-server.h"

#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "test_dir.h"

TEST(WebServer, SameSecretComparesWholeTexts) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  };
  // The zero byte case has 12 bytes against 11. Its extra byte equals the padding used for the
  // shorter text, so only the difference in length can tell the two apart.
  const Case cases[] = {
      {"equal", "operator:pw", "operator:pw", true},
      {"both empty", "", "", true},
      {"last byte differs", "operator:pw", "operator:px", false},
      {"a prefix", "operator:p", "operator:pw", false},
      {"longer", "operator:pw\n", "operator:pw", false},
      {"a zero byte behind", std::string("operator:pw\0", 12), "operator:pw", false},
      {"empty against one", "", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_secret(c.a, c.b), c.same);
    // Compared both ways round, so that the shorter text is once the first argument and once the
    // second.
    EXPECT_EQ(same_secret(c.b, c.a), c.same);
  }
}

TEST(WebServer, PasswordFileHoldsUserAndPasswordOnItsFirstLine) {
  temp_dir dir("/tmp/velm-web-pw-");
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> credentials;
    std::string why;  // a part of the refusal
  };
  const Case cases[] = {
      {"one line", "operator:s3cret\n", "operator:s3cret", ""},
      {"CRLF", "operator:s3cret\r\nmore\n", "operator:s3cret", ""},
      {"no line end", "operator:s3cret", "operator:s3cret", ""},
      {"a colon in the password", "operator:a:b", "operator:a:b", ""},
      {"empty", "", std::nullopt, "is empty"},
      {"no colon", "s3cret\n", std::nullopt, "must hold user:password"},
      {"no user", ":s3cret\n", std::nullopt, "must hold user:password"},
      {"too long", "u:" + std::string(2000, 'p') + "\n", std::nullopt, "longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path + "/pw";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before it is read. Every case writes the same path anew.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    std::string why;
    EXPECT_EQ(read_web_credentials(path, why), c.credentials);
    if (c.credentials) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_EQ(why.find("s3cret"), std::string::npos);  // never the password itself
    }
  }
  std::string why;
  // A file that does not exist must be told apart from an empty one, which is refused with another
  // text.
  EXPECT_FALSE(read_web_credentials(dir.path + "/missing", why));
  EXPECT_NE(why.find("cannot read"), std::string::npos);
}

TEST(WebServer, OffLoopbackNeedsPasswordAndTls) {
  struct Case {
    const char* name;
    const char* address;
    bool password, certificate, key;
    std::string refusal;  // a part of it; "" for none
  };
  // The last case gives a password and a key on an outside address. The refusal must be about the
  // missing half of the pair, which is checked before the address is.
  const Case cases[] = {
      {"loopback, nothing", "127.0.0.1", false, false, false, ""},
      {"another loopback address", "127.8.9.10", false, false, false, ""},
      {"loopback with both", "127.0.0.1", true, true, true, ""},
      {"any address, nothing", "0.0.0.0", false, false, false, "needs a password file"},
      {"a site's address, no TLS", "192.0.2.5", true, false, false, "needs TLS"},
      {"a site's address, all", "192.0.2.5", true, true, true, ""},
      {"a certificate without its key", "127.0.0.1", false, true, false, "both a certificate"},
      {"a key without its certificate", "192.0.2.5", true, false, true, "both a certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_settings s;
    s.address.sin_family = AF_INET;
    inet_pton(AF_INET, c.address, &s.address.sin_addr);
    s.where = c.address;
    // These files need not exist: web_settings_refusal looks only at whether a name was given.
    if (c.password) s.password_file = "pw";
    if (c.certificate) s.certificate = "c.pem";
    if (c.key) s.key = "k.pem";
    const std::string why = web_settings_refusal(s);
    if (c.refusal.empty())
      EXPECT_EQ(why, "");
    else
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
  }
}

// One tally takes all the steps in turn, so each expected figure depends on the notes before it.
TEST(WebServer, TallyCountsTheLastMinuteAndEachHour) {
  report_tally t;
  web_snapshot s;
  const double start = 1797379200;  // 2026-12-16T00:00:00Z, the start of an hour
  // The first note sets the starting count, and with it as the only sample the minute holds
  // nothing.
  t.note(0, start, s);
  EXPECT_EQ(s.reports_last_minute, 0u);
  t.note(100, start + 30, s);
  EXPECT_EQ(s.reports_last_minute, 100u);
  EXPECT_DOUBLE_EQ(s.minute_seconds, 30);
  t.note(250, start + 90, s);  // the minute before holds the reports from 30 s on
  EXPECT_EQ(s.reports_last_minute, 150u);
  EXPECT_DOUBLE_EQ(s.minute_seconds, 60);
  EXPECT_EQ(s.hourly[47], 250u);
  // The hour's count is the growth since the last note, 300 - 250 = 50, and the 250 moves one
  // place to the left.
  t.note(300, start + 3600 + 5, s);  // the next hour
  EXPECT_EQ(s.hourly[46], 250u);
  EXPECT_EQ(s.hourly[47], 50u);
  // The shift is 2, so 250 goes from slot 46 to 44 and 50 from slot 47 to 45. Slot 46 is the hour
  // in which nothing was noted.
  t.note(301, start + 3 * 3600, s);  // two hours on: one empty between
  EXPECT_EQ(s.hourly[44], 250u);
  EXPECT_EQ(s.hourly[45], 50u);
  EXPECT_EQ(s.hourly[46], 0u);
  EXPECT_EQ(s.hourly[47], 1u);
  // 97 hours after the last note the shift is held to 48, which clears every slot before the one
  // new report is added.
  t.note(302, start + 100 * 3600, s);  // past the 48 hours: only the newest
  for (size_t i = 0; i < 47; ++i) EXPECT_EQ(s.hourly[i], 0u) << i;
  EXPECT_EQ(s.hourly[47], 1u);
}

TEST(WebServer, SnapshotsChangeHandsWithoutSharingASlot) {
  snapshot_exchange x;
  // Nothing published yet: the reader sees an empty snapshot.
  EXPECT_EQ(x.latest().reports, 0u);
  struct Step {
    const char* name;
    std::vector<uint64_t> published;  // the writer publishes these in turn
    uint64_t seen;                    // then the reader sees
  };
  // Published values are taken in order but only the newest matters, and a step with none must
  // give the same snapshot again rather than an older slot.
  const Step steps[] = {
      {"one", {5}, 5},
      {"none new: the same again", {}, 5},
      {"two: the latest", {6, 7}, 7},
      {"three in a row", {8, 9, 10}, 10},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (const uint64_t r : s.published) {
      web_snapshot& b = x.back();
      // The writer's slot is never the one the reader holds.
      EXPECT_NE(&b, &x.latest());
      b.reports = r;
      x.publish();
    }
    EXPECT_EQ(x.latest().reports, s.seen);
  }
}

TEST(WebServer, SnapshotsCrossThreadsWhole) {
  // A writer publishes snapshots whose two fields agree; the reader never
  // sees them disagree, nor go back in time.
  snapshot_exchange x;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i <= 200000; ++i) {
      web_snapshot& b = x.back();
      b.reports = i;
      // A second field of another type, written after the first: a slot read while it was being
      // filled would show the two disagreeing.
      b.metrics_text = std::to_string(i);
      x.publish();
    }
    // Set after the last publish, so the reader keeps reading for as long as anything is still
    // being published.
    done = true;
  });
  uint64_t last = 0;
  while (!done) {
    const web_snapshot& s = x.latest();
    // Before the first publish the reader's slot has reports 0 and an empty text, which counts as
    // agreeing.
    ASSERT_EQ(s.metrics_text, s.reports ? std::to_string(s.reports) : "");
    // Equal is allowed, as latest() gives the same snapshot again when nothing new has come.
    ASSERT_GE(s.reports, last);
    last = s.reports;
  }
  writer.join();
  // The reader may have left its loop before taking the last snapshot. It still waits in the
  // middle slot, so this call must find it.
  EXPECT_EQ(x.latest().reports, 200000u);
}
