// The `stats` command through the built binary: option placement, the purge
// prompt on a terminal, an unusable journal, the export file.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quillmere::test::mode_of;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Gives a test its own config directory below a fresh TempDir, so no test sees another's journal.
// The binary is pointed at path(), while sql() and the file checks reach the journal directly
// through db(), without going through the command under test. The struct creates neither path: a
// test either lets a command make them, as seed() does, or puts something of its own there first.
struct StatsCliCfg {
  TempDir dir;
  std::filesystem::path path() const { return dir / "cfg"; }
  std::filesystem::path db() const { return path() / "stats" / "journal.db"; }
  ProcessResult run(const std::vector<std::string>& args, ProcessOptions opts = {}) const {
    // Day boundaries depend on the zone, so the machine's own must not leak in. A TZ the test has
    // set wins, and opts is a copy, so the caller's options stay as they were.
    if (!opts.env.count("TZ")) opts.env["TZ"] = "UTC";
    return run_quillmere(args, path(), opts);
  }
  // Returns only what sqlite3 prints, with its closing newline, so a count of two reads "2\n". The
  // exit status is dropped: a failed statement shows up only as missing output or in a later
  // check.
  std::string sql(const std::string& text) const {
    return run_process({"/usr/bin/sqlite3", db().string(), text}).out;
  }
  // Two calls a day apart, written the way the recorder writes them.
  void seed() const {
    // A failed ASSERT_EQ returns from seed() alone, not from the calling test, which then carries
    // on without rows.
    ASSERT_EQ(run({"stats", "--json"}).status, 0);  // creates the journal
    // alpha is at 2026-07-09 01:00Z and beta exactly 86400000 ms earlier, at 2026-07-08 01:00Z.
    // Both sit one hour past midnight UTC, so a zone west of Greenwich moves each to the previous
    // day. The session row carries the same two times.
    sql("INSERT INTO calls (ts_ms, duration_ms, session_id, tool, outcome, profile_id) VALUES "
        "(1783558800000, 5, 's1', 'alpha', 'ok', 'ops'), (1783472400000, 7, 's1', 'beta', 'ok', 'ops');"
        "INSERT INTO sessions VALUES ('s1', 1783472400000, 1783558800000, NULL, 1);");
  }
};

TEST(StatsCommand, GlobalOptionsStandBeforeOrAfterTheSubcommand) {
  StatsCliCfg c;
  c.seed();
  const auto a = c.run({"stats", "calls", "--json", "--utc"});
  const auto b = c.run({"stats", "--json", "--utc", "calls"});
  EXPECT_EQ(a.status, 0) << a.err;
  // The whole output is compared, so an option that was accepted but ignored in one position would
  // show.
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(boost::json::parse(a.out).at("count"), 2);
  EXPECT_EQ(c.run({"stats", "calls", "--limit", "0"}).status, 2);
  EXPECT_EQ(c.run({"stats", "calls", "--id", "1", "--limit", "0"}).status, 0) << "--id ignores paging";
  // The joined form keeps -1 attached to its option instead of standing as an argument that itself
  // begins with a dash.
  EXPECT_EQ(c.run({"stats", "sessions", "--offset=-1"}).status, 2);
  EXPECT_NE(c.run({"stats", "calls", "--limit", "x"}).status, 0) << "not an integer: the parser refuses it";
  // A parser that guesses the base from the leading zero would read 010 as 8.
  EXPECT_EQ(boost::json::parse(c.run({"stats", "calls", "--json", "--limit", "010"}).out).at("limit"), 10)
      << "decimal, never octal";
}

TEST(StatsCommand, UtcMovesAnInstantBetweenDaysAgainstALocalZone) {
  StatsCliCfg c;
  c.seed();
  ProcessOptions ny;
  ny.env["TZ"] = "America/New_York";
  auto local = boost::json::parse(c.run({"stats", "--json"}, ny).out);
  // TZ stays New York here, so --utc alone accounts for the different day.
  auto utc = boost::json::parse(c.run({"stats", "--json", "--utc"}, ny).out);
  // 2026-07-09 01:00Z is still 2026-07-08 in New York (the later of two
  // equally busy days is the most active one).
  EXPECT_EQ(local.at("all_time").at("most_active_day"), "2026-07-08");
  // In UTC the calls fall on July 8 and 9, in New York on July 7 and 8. Each day has one call, so
  // the tie goes to the later day of each pair.
  EXPECT_EQ(utc.at("all_time").at("most_active_day"), "2026-07-09");
  EXPECT_EQ(local.at("basis"), "local");
  auto calls = c.run({"stats", "calls"}, ny);
  // 01:00Z less the four hours of New York summer time is 21:00 on the day before.
  EXPECT_NE(calls.out.find("2026-07-08 21:00:00  alpha"), std::string::npos) << calls.out;
}

TEST(StatsCommand, PurgePromptsOnATerminal) {
  StatsCliCfg c;
  c.seed();
  ProcessOptions tty;
  tty.pty = true;
  tty.stdin_data = "no\n";
  auto no = c.run({"stats", "purge", "--all"}, tty);
  EXPECT_EQ(no.status, 0);
  // An exact match: the prompt goes to stderr and nothing else does.
  EXPECT_EQ(no.err, "Delete ALL stats journal rows? [y/N] ");
  EXPECT_NE(no.out.find("quillmere stats purge: cancelled \xE2\x80\x94 nothing changed."), std::string::npos);
  EXPECT_EQ(c.sql("SELECT count(*) FROM calls"), "2\n");

  // The answer counts despite the capital and the spaces around it. tty still has pty set, so this
  // run prompts too.
  tty.stdin_data = " Yes \n";
  // reset does the work of purge and reports under that name. With TZ at UTC the cutoff is
  // 2026-07-09 00:00Z: beta, 23 hours before it, goes, and alpha, one hour after it, stays.
  auto yes = c.run({"stats", "reset", "--before", "2026-07-09"}, tty);
  EXPECT_EQ(yes.status, 0);
  EXPECT_EQ(yes.err, "Delete stats journal rows before 2026-07-09? [y/N] ");
  EXPECT_NE(yes.out.find("quillmere stats purge: done."), std::string::npos) << yes.out;
  EXPECT_EQ(c.sql("SELECT tool FROM calls"), "alpha\n");

  // Without a terminal nothing is asked and nothing deleted.
  auto piped = c.run({"stats", "purge", "--all"});
  EXPECT_EQ(piped.out, "quillmere stats purge: cancelled \xE2\x80\x94 nothing changed.\n");
  // The largest signed 64-bit value, so scaling it up to milliseconds would overflow, and a
  // wrapped cutoff could land after alpha and delete it. --yes stands in for the answer, as there
  // is no terminal.
  EXPECT_EQ(c.run({"stats", "purge", "--older-than", "9223372036854775807", "--yes"}).status, 0);
  EXPECT_EQ(c.sql("SELECT count(*) FROM calls"), "1\n") << "a cutoff past the range deletes nothing";
  // --confirm also replaces the prompt, and the JSON form prints this one line and nothing else.
  EXPECT_EQ(c.run({"stats", "purge", "--all", "--confirm", "--json"}).out, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(c.sql("SELECT count(*) FROM calls"), "0\n");
}

TEST(StatsCommand, DamagedJournalIsReportedAndLeftAlone) {
  StatsCliCfg c;
  std::string junk;
  // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, 13 and so on.
  // The content is the same on every run and does not begin with the SQLite file header.
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
  write_file(c.db(), junk);
  auto r = c.run({"stats"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quillmere stats: journal unavailable \xE2\x80\x94 ")) << r.err;
  // Byte for byte the same, so the file was neither repaired nor replaced by a new journal.
  EXPECT_EQ(read_file(c.db()), junk);
}

// A directory or FIFO where the journal belongs is reported as unusable by
// `stats` and `doctor` and keeps its mode: a directory stays enterable.
TEST(StatsCommand, AJournalPathOfTheWrongTypeKeepsItsMode) {
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path&);
    std::string reason;
  } cases[] = {
      {"directory",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p);
         write_file(p / "inside", "x");
       },
       "Is a directory"},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatsCliCfg cfg;
    // Only the parent is made here, since mkfifo fails if the name is already taken.
    std::filesystem::create_directories(cfg.db().parent_path());
    c.make(cfg.db());
    ::chmod(cfg.db().c_str(), 0755);
    const auto stats = cfg.run({"stats"});
    EXPECT_EQ(stats.status, 2);
    EXPECT_TRUE(stats.err.starts_with("quillmere stats: journal unavailable \xE2\x80\x94 ")) << stats.err;
    EXPECT_NE(stats.err.find(c.reason), std::string::npos) << stats.err;
    // The mode was set with chmod after creation, so the umask has no part in it. Narrowing a
    // directory to a file mode such as 0600 would take away the execute bit needed to enter it.
    EXPECT_EQ(mode_of(cfg.db()), 0755u);
    // doctor reports the journal as degraded but still exits 0, unlike stats.
    const auto doctor = cfg.run({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_NE(doctor.out.find(R"("state":"degraded: )"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find(c.reason), std::string::npos) << doctor.out;
    EXPECT_EQ(mode_of(cfg.db()), 0755u);
  }
}

// Someone else's directory or file behind the journal's names (a link at
// `stats/`, a second hard link at the journal) is reported unusable by `stats`
// and `doctor`, and is neither re-moded nor written.
TEST(StatsCommand, SomeoneElsesDirectoryOrFileBehindTheJournalIsLeftAlone) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    void (*make)(const fs::path& stats_dir, const fs::path& outside);
    std::string reason;
  } cases[] = {
      {"link at the stats directory",
       [](const fs::path& d, const fs::path& outside) { fs::create_directory_symlink(outside, d); }, "symbolic link"},
      {"hard link at the journal",
       [](const fs::path& d, const fs::path& outside) {
         fs::create_directories(d);
         // Both names now lead to one inode, so a chmod or write through journal.db would change
         // theirs as well. Hard links cannot cross file systems, which holds here because both
         // directories are under one TempDir.
         fs::create_hard_link(outside / "theirs", d / "journal.db");
       },
       "hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatsCliCfg cfg;
    const fs::path outside = cfg.dir / "outside";
    write_file(outside / "theirs", "their bytes");
    ::chmod(outside.c_str(), 0755);
    ::chmod((outside / "theirs").c_str(), 0644);
    // Stops short of stats/, because the symlink case has to create that name itself.
    fs::create_directories(cfg.path());
    c.make(cfg.path() / "stats", outside);
    const auto stats = cfg.run({"stats"});
    EXPECT_EQ(stats.status, 2);
    EXPECT_TRUE(stats.err.starts_with("quillmere stats: journal unavailable \xE2\x80\x94 ")) << stats.err;
    EXPECT_NE(stats.err.find(c.reason), std::string::npos) << stats.err;
    const auto doctor = cfg.run({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_NE(doctor.out.find(R"("state":"degraded: )"), std::string::npos) << doctor.out;
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "theirs"), 0644u);
    EXPECT_EQ(read_file(outside / "theirs"), "their bytes");
    // Only theirs may be in there. A journal, lock or side file created through the link would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

// A row that `serve` could not save, whatever kept the journal from being
// placed, is in doctor's dropped count; where even the counter cannot be kept
// (the stats directory is a FIFO), doctor says rows may have been lost
// instead of showing none dropped.
TEST(StatsCommand, DoctorCountsTheRowsAServeCouldNotSave) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    void (*make)(const fs::path& stats_dir);
    std::string shown;
  } cases[] = {
      {"journal a directory", [](const fs::path& d) { fs::create_directories(d / "journal.db"); }, "1 dropped\n"},
      {"journal a dangling link",
       [](const fs::path& d) {
         fs::create_directories(d);
         // The target never exists, so opening the journal by name with creation allowed would
         // make a file at nowhere.
         fs::create_symlink(d / "nowhere", d / "journal.db");
       },
       "1 dropped\n"},
      {"stats a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0700), 0); },
       "rows may have been lost (0 dropped counted)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatsCliCfg cfg;
    ASSERT_EQ(run_process({MCP_FIXTURE_BIN, cfg.path().string()}).status, 0);
    // Clears anything the fixture run left at this name, so that each make function finds it free.
    fs::remove_all(cfg.path() / "stats");
    c.make(cfg.path() / "stats");
    ProcessOptions opts;
    // Of the three messages only the tools/call is a tool call, hence one dropped row in the cases
    // that can count it.
    opts.stdin_data =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"
        "\n";
    const auto served = cfg.run({"serve", "--profile", "p1"}, opts);
    EXPECT_EQ(served.status, 0) << served.err;
    // The call is answered even though its row cannot be saved.
    EXPECT_NE(served.out.find(R"("id":2)"), std::string::npos) << served.out;
    const auto doctor = cfg.run({"doctor"});
    const auto at = doctor.out.find("journal.db \xE2\x80\x94 degraded: ");
    ASSERT_NE(at, std::string::npos) << doctor.out;
    // Cuts one line, newline included: a start at 10 and a newline at 50 give 41 characters.
    const std::string line = doctor.out.substr(at, doctor.out.find('\n', at) + 1 - at);
    // Including "byte(s), " before the count keeps "11 dropped" from passing as "1 dropped".
    EXPECT_TRUE(line.ends_with("byte(s), " + c.shown)) << line;
  }
}

// Names a client sent that no tool answered to (an email, a password) reach
// the journal as the calls' tools; the export counts them and writes none.
TEST(StatsCommand, ExportWritesNoToolNameNoToolAnsweredTo) {
  StatsCliCfg cfg;
  ASSERT_EQ(run_process({MCP_FIXTURE_BIN, cfg.path().string()}).status, 0);
  ProcessOptions opts;
  opts.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ana@example.com","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"pw=hunter2","arguments":{}}})"
      "\n";
  const auto served = cfg.run({"serve", "--profile", "p1"}, opts);
  ASSERT_EQ(served.status, 0) << served.err;
  ASSERT_NE(served.out.find(R"("id":4)"), std::string::npos) << served.out;
  // Makes sure both unknown names were recorded first; otherwise their absence from the export
  // would prove nothing.
  ASSERT_EQ(cfg.sql("SELECT count(*) FROM calls WHERE error_class = 'unknown_tool'"), "2\n");
  const auto out = cfg.dir / "export.json";
  ASSERT_EQ(cfg.run({"stats", "export", "--out", out.string()}).status, 0);
  const std::string text = read_file(out);
  EXPECT_EQ(text.find("ana@example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // The name of a tool that did answer is still exported, so the names are not simply all left
  // out.
  EXPECT_NE(text.find("\"echo\""), std::string::npos) << text;
  // Comparing parsed values ignores spacing and key order.
  EXPECT_EQ(boost::json::parse(text).at("unknown_tools"), boost::json::parse(R"({"calls":2,"names":2})"));
}

TEST(StatsCommand, ExportKeepsAPlantedDestination) {
  StatsCliCfg c;
  c.seed();
  const auto out = c.dir / "export.json";
  auto r = c.run({"stats", "export", "--out", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The export is readable and writable by its owner alone.
  EXPECT_EQ(mode_of(out), 0600u);
  EXPECT_EQ(boost::json::parse(read_file(out)).at("all_time").at("total_calls"), 2);

  const auto planted = c.dir / "planted.json";
  write_file(planted, "mine");
  auto refused = c.run({"stats", "export", "--out", planted.string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(read_file(planted), "mine");
  // n.json does not exist yet, so this refusal comes from --identity and not from an occupied
  // destination.
  EXPECT_EQ(c.run({"stats", "--identity", "x", "export", "--out", (c.dir / "n.json").string()}).status, 2);
}

}  // namespace
