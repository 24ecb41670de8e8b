// The plugin standard-error drain: line caps, the per-window byte budget,
// masking of secret values and the warnings that count what was lost.
#include <gtest/gtest.h>

#include "host/plugins/loader/loader_drain.hpp"

namespace {

using quillmere::host::plugins::loader::StderrDrain;
namespace log = quillmere::common::log;

struct Event {
  log::Level level;
  std::string message;
  std::vector<log::Field> fields;
  std::uint64_t u64(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return std::get<std::uint64_t>(f.value);
    return ~0ULL;
  }
};

struct LoaderDrainFixture {
  std::vector<Event> events;
  std::chrono::steady_clock::time_point now{};
  StderrDrain drain;
  explicit LoaderDrainFixture(std::vector<std::string> secrets = {})
      : drain("acme", secrets,
              [this](log::Level l, std::string_view m, std::vector<log::Field> f) {
                events.push_back({l, std::string(m), std::move(f)});
              },
              [this] { return now; }) {}
};

TEST(StderrDrain, LinesAreCutAtTheCapAndMasked) {
  LoaderDrainFixture fx({"s3cret", ""});
  fx.drain.feed(std::string(8192, 'a') + "\n" + std::string(8193, 'b') + "\n\n" + "token s3cret\r\nlast");
  fx.drain.finish();
  ASSERT_EQ(fx.events.size(), 6u);
  EXPECT_EQ(fx.events[0].message, std::string(8192, 'a'));
  EXPECT_EQ(fx.events[1].message, std::string(8192, 'b') + " \u2026[stderr line truncated: cap]");
  EXPECT_EQ(fx.events[2].message, "token ***redacted***\r");
  EXPECT_EQ(fx.events[3].message, "last");
  // The cut byte counts as lost in its window too.
  EXPECT_EQ(fx.events[4].message, "child stderr exceeded caps this window \u2014 output throttled");
  EXPECT_EQ(fx.events[4].u64("bytes_dropped"), 1u);
  EXPECT_EQ(fx.events[5].message, "child stderr exceeded caps \u2014 output was truncated/throttled");
  EXPECT_EQ(fx.events[5].u64("lines_truncated"), 1u);
  EXPECT_EQ(fx.events[5].u64("bytes_dropped"), 1u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(fx.events[k].level, log::Level::info);
}

// What a plugin writes is masked as a whole, not line by line: a secret
// holding line feeds (a PEM key) is masked across them, whatever the reads
// look like, its JSON and URL forms too; a line cut at the cap never shows
// the start of a secret that straddles it.
TEST(StderrDrain, SecretsAreMaskedAcrossLinesAndBeforeTheCut) {
  const std::string pem = "-----BEGIN KEY-----\nMIIBVwIBADANBgkq\nQ==\n-----END KEY-----\n";
  struct Case {
    const char* what;
    std::vector<std::string> secrets;
    std::vector<std::string> reads;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      // The key's own final line end stays in the text, so what follows it is a line of its own.
      {"a key written whole", {pem}, {"key: " + pem + "after\n"}, {"key: ***redacted***", "after"}},
      {"a key written a byte at a time", {pem}, {}, {"key: ***redacted***", "after"}},
      {"a key that ends the output", {pem}, {"before\n" + pem}, {"before", "***redacted***"}},
      {"a key cut short: its lines still masked", {pem},
       {"-----BEGIN KEY-----\nMIIBVwIBADANBgkq\nzz\n"}, {"***redacted***", "***redacted***", "zz"}},
      {"a line that only starts like the key goes on", {pem},
       {"-----BEGIN KEY-----\nother\n"}, {"***redacted***", "other"}},
      {"the JSON form", {"p\"w\u00e4\nx-1"}, {R"({"pw":"p\"w\u00e4\nx-1"})" "\n"}, {R"({"pw":"***redacted***"})"}},
      {"the URL form", {"p w&\u00e4-1"}, {"GET /?k=p+w%26%C3%A4-1 ok\n"}, {"GET /?k=***redacted*** ok"}},
      {"a secret straddling the cap", {"straddle-secret"},
       {std::string(8185, 'a') + "straddle-secret" + std::string(100, 'b') + "\n"},
       {std::string(8185, 'a') + "***reda \u2026[stderr line truncated: cap]"}},
      // A form the mask decodes but no listed form spells out (script
      // escapes), four times the secret's length, straddling the cap.
      {"an escaped secret straddling the cap", {"abcdefghij"},
       {std::string(8180, 'a') + R"(\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a)" + std::string(100, 'b') + "\n"},
       {std::string(8180, 'a') + "***redacted* \u2026[stderr line truncated: cap]"}},
      // Masking shortens the text, so a secret cut off at the intake would
      // slide back under the cap: none of it may show.
      {"secrets cut at the intake after masking shortened the line", {std::string(40, 'K')},
       {[] {
          std::string line = "R ";
          for (int k = 0; k < 300; ++k) line += "tok=" + std::string(40, 'K') + " ";
          return line + "\n";
        }()},
       {[] {
          std::string line = "R ";
          for (int k = 0; k < 189; ++k) line += "tok=***redacted*** ";
          return line + "tok= \u2026[stderr line truncated: cap]";
        }()}},
  };
  for (const auto& c : cases) {
    LoaderDrainFixture fx(c.secrets);
    if (c.reads.empty()) {
      for (char ch : "key: " + pem + "after\n") fx.drain.feed(std::string(1, ch));
    } else {
      for (const auto& r : c.reads) fx.drain.feed(r);
    }
    fx.drain.finish();
    std::vector<std::string> logged;
    for (const auto& e : fx.events)
      if (e.level == log::Level::info) logged.push_back(e.message);
    EXPECT_EQ(logged, c.logged) << c.what;
  }
}

// A line that ends like the start of a secret waits for the next one; a
// line that cannot be one goes at once.
TEST(StderrDrain, OnlyALineThatMayStartASecretWaits) {
  LoaderDrainFixture fx({"first-line\nsecond-line"});
  fx.drain.feed("plain\n");
  EXPECT_EQ(fx.events.size(), 1u);
  fx.drain.feed("first-line\n");
  EXPECT_EQ(fx.events.size(), 1u);
  fx.drain.feed("second-line and more\n");
  ASSERT_EQ(fx.events.size(), 2u);
  EXPECT_EQ(fx.events[1].message, "***redacted*** and more");
}

TEST(StderrDrain, ALineSplitAcrossReadsIsOneLine) {
  LoaderDrainFixture fx;
  fx.drain.feed("hel");
  fx.drain.feed("lo\xff\n");
  fx.drain.finish();
  ASSERT_EQ(fx.events.size(), 1u);
  EXPECT_EQ(fx.events[0].message, "hello\uFFFD");
}

TEST(StderrDrain, TheWindowBudgetDropsWholeLinesAndWarnsOnce) {
  LoaderDrainFixture fx;
  const std::string line(8000, 'x');
  for (int k = 0; k < 9; ++k) fx.drain.feed(line + "\n");  // 8 fit in 65536 bytes, the 9th does not
  EXPECT_EQ(fx.events.size(), 8u);
  fx.now += std::chrono::milliseconds(999);
  fx.drain.feed(line + "\n");  // still the same window: dropped
  EXPECT_EQ(fx.events.size(), 8u);
  fx.now += std::chrono::milliseconds(1);
  fx.drain.feed("fresh\n");  // a new window: the warning first, then the line
  ASSERT_EQ(fx.events.size(), 10u);
  EXPECT_EQ(fx.events[8].level, log::Level::warn);
  EXPECT_EQ(fx.events[8].message, "child stderr exceeded caps this window \u2014 output throttled");
  EXPECT_EQ(fx.events[8].u64("bytes_dropped"), 16000u);
  EXPECT_EQ(fx.events[9].message, "fresh");
  fx.drain.finish();
  ASSERT_EQ(fx.events.size(), 11u);
  EXPECT_EQ(fx.events[10].u64("bytes_dropped"), 16000u);
  EXPECT_EQ(fx.events[10].u64("lines_truncated"), 0u);
}

TEST(StderrDrain, QuietStreamEndsWithoutWarnings) {
  LoaderDrainFixture fx;
  fx.drain.feed("one\n\ntwo\n");
  fx.drain.finish();
  ASSERT_EQ(fx.events.size(), 2u);
  EXPECT_EQ(fx.events[1].message, "two");
}

}  // namespace
