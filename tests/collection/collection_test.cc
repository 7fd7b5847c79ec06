// Handler::GetTelemetryHandler against a real spool folder: the reply, the
// document's bytes, the log lines, and which files are left on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "agent/collection.h"
#include "agent/handler.h"
#include "platform/json/reader.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace json = platform::json;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::TestEnv;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

namespace {

// The server GUID every document header must carry; the fixture constructor stores it in the agent
// state.
constexpr const char* kGuid = "6f0b5a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
// A rejection log line is this prefix, then the file path, then kRejectMiddle, then the decoder's
// error text, joined by RejectLine.
const std::string kRejectPrefix = "Error while unmarshal the json, file : ";
const std::string kRejectMiddle = " is not json or format is not as per telemetry, err : ";

// Values as text that ignores layout but keeps order, duplicates and the
// written form of numbers: what "the same content" means for a file.
std::string Canonical(const json::Value& v) {
  // Arrays and objects put a comma after every element, so a one-member object reads {"k":v,}.
  // Both sides of each comparison go through this function, so it only has to be consistent.
  switch (v.type) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return v.boolean ? "true" : "false";
    // Numbers keep their written text, so 1e3 and 1000 compare as different.
    case json::Type::kNumber: return v.text;
    case json::Type::kString: return "\"" + v.text + "\"";
    case json::Type::kArray: {
      std::string s = "[";
      for (const auto& i : v.items) s += Canonical(i) + ",";
      return s + "]";
    }
    case json::Type::kObject: {
      std::string s = "{";
      for (const auto& [k, m] : v.members) s += "\"" + k + "\":" + Canonical(m) + ",";
      return s + "}";
    }
  }
  // Reached only for a type value outside the switch.
  return "?";
}

// Linear search in member order: with duplicate keys the first wins, and the result is null when
// the key is absent.
const json::Value* Member(const json::Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members) {
    if (k == key) return &m;
  }
  return nullptr;
}

// Sets both access and modification times to now minus age; Put uses 60 seconds.
// AT_SYMLINK_NOFOLLOW makes a link keep its own times instead of changing its target's.
void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[0].tv_sec -= age.count();
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class CollectionTest : public ::testing::Test {
 protected:
  // The initialiser list follows the field order, so the log capture is set up on the log file
  // path before the agent exists.
  CollectionTest() : env_(tmp_.path()), log_(env_.env.paths.logFile), agent_(env_.env), handler_(agent_) {
    agent_.state.serverGUID = kGuid;
  }

  // Kept on the heap by Collect, so the reply and context handed to the handler by reference keep
  // their address until Deliver.
  struct Call {
    platform::Status status;
    agent::RPCResp resp;
    agent::CallContext ctx;
    // Moves the callback out and clears the field before calling it, so a second Deliver fails the
    // assertion instead of running it again. The flag tells the handler whether the reply reached
    // the caller.
    void Deliver(bool delivered) {
      ASSERT_TRUE(ctx.onReplyWritten) << "a collection that has a document must wait for its delivery";
      auto done = std::move(ctx.onReplyWritten);
      ctx.onReplyWritten = nullptr;
      done(delivered);
    }
  };

  std::unique_ptr<Call> Collect() {
    auto c = std::make_unique<Call>();
    // The status is kept apart from the reply because failures show up in either one.
    c->status = handler_.GetTelemetryHandler(agent::GetHealthReq{42}, c->resp, c->ctx);
    return c;
  }

  const std::string& spool() const { return env_.env.paths.spoolDir; }

  // Writes a spool file that is old enough not to count as in progress.
  std::string Put(const std::string& name, const std::string& content, bool young = false) {
    // The path is made by plain concatenation, so the spool path must already end with a
    // separator.
    std::string path = spool() + name;
    testing_support::WriteFile(path, content);
    // A file with a fresh time counts as still being written; setting it 60 seconds back puts it
    // past that.
    if (!young) SetAge(path, std::chrono::seconds(60));
    return path;
  }

  // The paths of the spool's non-folder entries in the order the system
  // lists them, which is the order of the document.
  std::vector<std::string> ListingOrder() {
    // Skips dot entries and real folders by d_type only. Symlinks, including one to a folder, and
    // fifos are listed, because the document includes them in this order.
    std::vector<std::string> out;
    DIR* d = ::opendir(spool().c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || e->d_type == DT_DIR) continue;
      out.push_back(spool() + name);
    }
    ::closedir(d);
    return out;
  }

  // Sorted names of every entry, folders included, so checks do not depend on the listing order.
  std::vector<std::string> Remaining() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(spool())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string RejectLine(const std::string& path, const std::string& err) {
    return kRejectPrefix + path + kRejectMiddle + err;
  }

  // Checks the header and returns the document's Telemetry member.
  static json::Value Telemetry(const std::string& doc) {
    // On a parse failure or a missing member, the function returns a default Value after recording
    // the failure, and callers then check its type.
    auto v = json::Parse(doc);
    EXPECT_TRUE(v.has_value()) << doc;
    if (!v) return {};
    // Exactly three members are required: ServerGUID first, Telemetry last, so Timestamp sits in
    // the middle.
    EXPECT_EQ(v->members.size(), 3u);
    const json::Value* guid = Member(*v, "ServerGUID");
    const json::Value* ts = Member(*v, "Timestamp");
    const json::Value* tel = Member(*v, "Telemetry");
    EXPECT_TRUE(guid && ts && tel) << doc;
    if (!guid || !ts || !tel) return {};
    EXPECT_EQ(v->members[0].first, "ServerGUID");
    EXPECT_EQ(v->members[2].first, "Telemetry");
    EXPECT_EQ(guid->text, kGuid);
    // The timestamp is local date and time, an optional fraction with trailing zeros cut, a signed
    // offset, a zone name, and m=+ elapsed seconds with nine decimals.
    EXPECT_TRUE(std::regex_match(ts->text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? )"
                                                      R"([+-]\d{4} \S+ m=\+\d+\.\d{9})")))
        << ts->text;
    return *tel;
  }

  TempDir tmp_;
  TestEnv env_;
  LogCapture log_;
  agent::Agent agent_;
  agent::Handler handler_;
};

// One file per case: accepted or rejected by the rules, with the rejection's
// text in the log, and gone after a delivered reply either way.
struct FileCase {
  // An empty error means the file must be accepted; otherwise it is the decoder text expected in
  // the rejection line.
  const char* name;
  std::string content;
  std::string error;  // empty: accepted
};

std::vector<FileCase> FileCases() {
  // Rejections follow the decoder's type rules: timestamp must be an integer that fits int64, and
  // YAVService must be a string. Member names match regardless of case, so the lower- and
  // upper-case cases hit those fields. Every duplicate is checked, so one bad duplicate rejects
  // the file. Unknown members, invalid UTF-8 in a string and a very long number are accepted.
  const std::string ts = "field TelemetryInfoFormat.timestamp of type int64";
  return {
      {"valid", R"({"YAVService":"disk","timestamp":1709647629,"free":[1.5e3,{"a":"<b>"}]})", ""},
      {"null", "null", ""},
      {"no_known_members", R"({"other":true})", ""},
      {"timestamp_fraction", R"({"timestamp":1.5})", "json: cannot unmarshal number 1.5 into " + ts},
      {"timestamp_exponent", R"({"timestamp":1e3})", "json: cannot unmarshal number 1e3 into " + ts},
      {"timestamp_digit_string", R"({"timestamp":"123"})", "json: cannot unmarshal string into " + ts},
      {"timestamp_too_big", R"({"timestamp":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into " + ts},
      {"service_number", R"({"YAVService":3})",
       "json: cannot unmarshal number into field TelemetryInfoFormat.YAVService of type string"},
      {"names_lower_case", R"({"yavservice":"a","timestamp":"b"})", "json: cannot unmarshal string into " + ts},
      {"names_upper_case", R"({"YAVSERVICE":false})",
       "json: cannot unmarshal bool into field TelemetryInfoFormat.YAVService of type string"},
      {"duplicates_all_good", R"({"timestamp":1,"timestamp":2,"x":1,"x":"y"})", ""},
      {"duplicate_bad", R"({"timestamp":1,"timestamp":1.0})", "json: cannot unmarshal number 1.0 into " + ts},
      {"empty", "", "unexpected end of JSON input"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0", 8), "invalid character '\\x7f' looking for beginning of value"},
      {"invalid_utf8", "{\"YAVService\":\"a\xc3\x28\xff\"}", ""},
      {"deep_100000", std::string(100000, '[') + std::string(100000, ']'), "invalid character '[' exceeded max depth"},
      {"ten_thousand_digits", "{\"big\":-" + std::string(10000, '9') + "}", ""},
      {"white_space_only", "\n \t\r\n", "unexpected end of JSON input"},
      {"text_after_value", "{\"a\":1}\n}", "invalid character '}' after top-level value"},
      {"array_at_top", "[]", "json: cannot unmarshal array into value of type TelemetryInfoFormat"},
  };
}

TEST_F(CollectionTest, EachFileIsAcceptedOrRejectedByTheRules) {
  // Each case runs alone: its file is delivered and deleted, and the log file is truncated, so the
  // next case starts with an empty spool and log.
  for (const auto& c : FileCases()) {
    SCOPED_TRACE(c.name);
    std::string path = Put(c.name, c.content);
    auto call = Collect();
    ASSERT_TRUE(call->status);
    EXPECT_FALSE(call->resp.Err);
    EXPECT_EQ(call->resp.HttpRespCode, 200);
    json::Value tel = Telemetry(call->resp.JsonBytes);
    // An accepted file gives a one-element array whose single member, ServiceTelemetryInfo, holds
    // the file's value. A rejected one leaves Telemetry null and adds the rejection line.
    if (c.error.empty()) {
      ASSERT_EQ(tel.type, json::Type::kArray) << call->resp.JsonBytes;
      ASSERT_EQ(tel.items.size(), 1u);
      ASSERT_EQ(tel.items[0].members.size(), 1u);
      EXPECT_EQ(tel.items[0].members[0].first, "ServiceTelemetryInfo");
      // Comparing through Canonical ignores re-indentation but still catches changes in order,
      // duplicates or number text.
      EXPECT_EQ(Canonical(tel.items[0].members[0].second), Canonical(*json::Parse(c.content)));
      EXPECT_THAT(log_.Lines(), ElementsAreArray(Strings{"Json file " + path}));
    } else {
      EXPECT_EQ(tel.type, json::Type::kNull) << call->resp.JsonBytes;
      EXPECT_THAT(log_.Lines(), ElementsAreArray(Strings{"Json file " + path, RejectLine(path, c.error)}));
    }
    EXPECT_TRUE(fs::exists(path)) << "nothing may go before the reply is out";
    call->Deliver(true);
    EXPECT_FALSE(fs::exists(path));
    ::truncate(env_.env.paths.logFile.c_str(), 0);
  }
}

TEST_F(CollectionTest, MixedSpoolGivesTheExactDocument) {
  // Only listed entries whose content parses appear in the document. The outside link, the link to
  // the spool and the fifo are each read as empty input and rejected. The real subfolder and its
  // file are skipped and kept.
  fs::create_directories(spool() + "sub");
  Put("sub/inner.json", "{}");
  testing_support::WriteFile(tmp_ / "outside.json", R"({"secret":1})");
  ASSERT_EQ(::symlink((tmp_ / "outside.json").c_str(), (spool() + "link.json").c_str()), 0);
  ASSERT_EQ(::symlink(spool().c_str(), (spool() + "link-to-folder").c_str()), 0);
  Put("a.json", R"({"YAVService":"cpu","timestamp":1709647629,"load":[0.5,1E2],"note":"<ok> & done"})");
  Put("no-suffix", "null");
  Put(".hidden", " {\"k\" : {} , \"k\":[]}\n");
  Put("bad.json", R"({"timestamp":1.5})");
  std::string fifo = spool() + "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The fifo is aged too, so its rejection is final and delivery removes it.
  SetAge(fifo, std::chrono::seconds(60));

  // What each accepted file becomes at the depth of a list element's value.
  std::map<std::string, std::string> relaid = {
      {"a.json",
       "{\n"
       "                \"YAVService\": \"cpu\",\n"
       "                \"timestamp\": 1709647629,\n"
       "                \"load\": [\n"
       "                    0.5,\n"
       "                    1E2\n"
       "                ],\n"
       "                \"note\": \"\\u003cok\\u003e \\u0026 done\"\n"
       "            }"},
      {"no-suffix", "null"},
      {".hidden",
       "{\n"
       "                \"k\": {},\n"
       "                \"k\": []\n"
       "            }"},
  };
  // Each rejected entry's expected decoder error, keyed by name; links and the fifo all end as
  // empty input.
  std::map<std::string, std::string> rejected = {
      {"bad.json", "json: cannot unmarshal number 1.5 into field TelemetryInfoFormat.timestamp of type int64"},
      {"link.json", "unexpected end of JSON input"},
      {"link-to-folder", "unexpected end of JSON input"},
      {"fifo", "unexpected end of JSON input"},
  };

  auto call = Collect();
  ASSERT_TRUE(call->status);
  ASSERT_EQ(call->resp.HttpRespCode, 200);
  const std::string& doc = call->resp.JsonBytes;

  std::vector<std::string> lines;
  std::string elements;
  // Expected log lines and list elements are built in listing order, the order the document uses;
  // each entry must be in one of the two maps.
  for (const auto& path : ListingOrder()) {
    std::string name = fs::path(path).filename().string();
    lines.push_back("Json file " + path);
    if (relaid.count(name)) {
      elements += std::string(elements.empty() ? "[\n" : ",\n") + "        {\n" +
                  "            \"ServiceTelemetryInfo\": " + relaid[name] + "\n        }";
    } else {
      ASSERT_TRUE(rejected.count(name)) << name;
      lines.push_back(RejectLine(path, rejected[name]));
    }
  }
  // The timestamp is copied from the document itself, since only its form is checked, by Telemetry
  // below.
  json::Value parsed = *json::Parse(doc);
  std::string expected = "{\n    \"ServerGUID\": \"" + std::string(kGuid) + "\",\n    \"Timestamp\": \"" +
                         Member(parsed, "Timestamp")->text + "\",\n    \"Telemetry\": " + elements +
                         "\n    ]\n}";
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(Telemetry(doc).items.size(), 3u);
  EXPECT_THAT(log_.Lines(), ElementsAreArray(lines));

  call->Deliver(true);
  // Delivery removes every non-folder entry but only unlinks links; the outside file keeps its
  // content and the subfolder survives.
  EXPECT_THAT(Remaining(), ElementsAreArray(Strings{"sub"}));
  EXPECT_TRUE(fs::exists(spool() + "sub/inner.json"));
  EXPECT_EQ(testing_support::ReadFile(tmp_ / "outside.json"), R"({"secret":1})");
}

TEST_F(CollectionTest, OnlyRejectedFilesGiveNullTelemetryAndAreDeleted) {
  // When every file is rejected, Telemetry is null rather than an empty list, and delivery still
  // deletes the rejected files.
  Put("x", "nope");
  Put("y", "[1]");
  auto call = Collect();
  ASSERT_TRUE(call->status);
  EXPECT_EQ(call->resp.HttpRespCode, 200);
  const std::string& doc = call->resp.JsonBytes;
  EXPECT_TRUE(doc.ends_with(",\n    \"Telemetry\": null\n}")) << doc;
  EXPECT_EQ(Telemetry(doc).type, json::Type::kNull);
  call->Deliver(true);
  EXPECT_TRUE(Remaining().empty());
}

TEST_F(CollectionTest, RejectedFilesStillBeingWrittenStayForTheNextCall) {
  // young-good is accepted and removed, as are old-bad and the link. The young failing file and
  // the young fifo stay as possibly unfinished.
  std::string youngBad = Put("young-bad", "{\"YAVService\":\"half", /*young=*/true);
  std::string youngGood = Put("young-good", "null", /*young=*/true);
  std::string oldBad = Put("old-bad", "{\"YAVService\":\"half");
  std::string youngFifo = spool() + "young-fifo";
  ASSERT_EQ(::mkfifo(youngFifo.c_str(), 0600), 0);
  std::string youngLink = spool() + "young-link";
  ASSERT_EQ(::symlink(youngGood.c_str(), youngLink.c_str()), 0);

  auto call = Collect();
  EXPECT_EQ(Telemetry(call->resp.JsonBytes).items.size(), 1u);
  call->Deliver(true);
  EXPECT_THAT(Remaining(), ElementsAreArray(Strings{"young-bad", "young-fifo"}));

  // Once finished, the file is collected.
  testing_support::WriteFile(youngBad, "{\"YAVService\":\"whole\"}");
  auto next = Collect();
  json::Value tel = Telemetry(next->resp.JsonBytes);
  ASSERT_EQ(tel.items.size(), 1u);
  EXPECT_EQ(Canonical(tel.items[0].members[0].second), "{\"YAVService\":\"whole\",}");
}

TEST_F(CollectionTest, UndeliveredReplyLeavesEveryFile) {
  // Deliver(false) keeps accepted and rejected files alike, so the next call sees the same files
  // and builds a document of the same size.
  Put("good", R"({"timestamp":5})");
  Put("bad", "{");
  auto call = Collect();
  ASSERT_EQ(Telemetry(call->resp.JsonBytes).items.size(), 1u);
  call->Deliver(false);
  EXPECT_THAT(Remaining(), ElementsAreArray(Strings{"bad", "good"}));

  auto again = Collect();
  EXPECT_EQ(again->resp.JsonBytes.size(), call->resp.JsonBytes.size()) << "the same files come back";
  again->Deliver(true);
  EXPECT_TRUE(Remaining().empty());
}

// The first collection holds the spool until its reply's fate is known. The second call must
// block, then find the file gone and return a 200 with an empty body.
TEST_F(CollectionTest, CollectionsAreSerialisedUntilTheReplyIsDelivered) {
  Put("one", "null");
  auto first = Collect();
  ASSERT_EQ(Telemetry(first->resp.JsonBytes).items.size(), 1u);

  std::atomic<bool> secondDone{false};
  std::unique_ptr<Call> second;
  std::thread t([&] {
    second = Collect();
    secondDone = true;
  });
  // 300 ms only shows that the second call had not finished yet, not that it would never finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(secondDone) << "a second collection must wait for the first reply's fate";
  first->Deliver(true);
  t.join();
  ASSERT_TRUE(second->status);
  EXPECT_EQ(second->resp.HttpRespCode, 200);
  EXPECT_EQ(second->resp.JsonBytes, "") << "the file went with the first reply";
  EXPECT_EQ(log_.Lines().back(), "No telemetry file available");
}

TEST_F(CollectionTest, MissingFolderFailsWithTheOpenError) {
  // A missing spool fails both the status and the reply. The open error is logged, then the
  // generic message, and no delivery callback is set.
  fs::remove_all(spool());
  auto call = Collect();
  ASSERT_FALSE(call->status);
  const std::string openError = "open " + spool() + ": no such file or directory";
  EXPECT_EQ(call->status.error().text(), openError);
  EXPECT_TRUE(call->resp.Err);
  EXPECT_EQ(call->resp.HttpErrorCode, "ErrInternalError");
  EXPECT_EQ(call->resp.HttpErrorMessage, "Error in reading the direcotry or no json file found");
  EXPECT_EQ(call->resp.HttpRespCode, 500);
  EXPECT_THAT(log_.Lines(), ElementsAreArray(Strings{"failed opening directory: " + spool() + ", err: " + openError,
                                              "Error in reading the direcotry or no json file found"}));
  EXPECT_FALSE(call->ctx.onReplyWritten);
}

TEST_F(CollectionTest, FolderWithoutFilesGivesAnEmptySuccess) {
  // A folder is not a file, so a spool holding only a subfolder gives a 200 with an empty body and
  // leaves the folder.
  fs::create_directories(spool() + "only-a-folder");
  auto call = Collect();
  ASSERT_TRUE(call->status);
  EXPECT_FALSE(call->resp.Err);
  EXPECT_EQ(call->resp.HttpRespCode, 200);
  EXPECT_EQ(call->resp.JsonBytes, "");
  EXPECT_THAT(log_.Lines(), ElementsAreArray(Strings{"No telemetry file available"}));
  EXPECT_THAT(Remaining(), ElementsAreArray(Strings{"only-a-folder"}));
}

TEST_F(CollectionTest, EmptyGuidGivesTheErrorReplyAndKeepsTheFiles) {
  // An empty server GUID turns a collection with files into an error reply while the status stays
  // OK. No file may be deleted even if a callback was set.
  agent_.state.serverGUID.clear();
  std::string good = Put("good", "null");
  std::string bad = Put("bad", "x");
  auto call = Collect();
  ASSERT_TRUE(call->status) << "the caller gets the error reply itself";
  EXPECT_TRUE(call->resp.Err);
  EXPECT_EQ(call->resp.HttpErrorCode, "ErrInternalError");
  EXPECT_EQ(call->resp.HttpErrorMessage, "Error in processing json");
  EXPECT_EQ(call->resp.HttpRespCode, 500);
  EXPECT_EQ(call->resp.JsonBytes, "");
  if (call->ctx.onReplyWritten) call->Deliver(true);
  EXPECT_THAT(Remaining(), ElementsAreArray(Strings{"bad", "good"}));
  auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error in processing json");
  // Four log lines in all, the last being the error message.
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(CollectionTest, FailedDeletionIsLoggedAndTheRestGoOn) {
  // A file that vanishes between collection and delivery gives one logged removal error while the
  // other file is still deleted. The log is truncated first so only delivery's lines are checked.
  std::string a = Put("a", "null");
  std::string b = Put("b", "null");
  auto call = Collect();
  ::unlink(a.c_str());  // someone else took it meanwhile
  ::truncate(env_.env.paths.logFile.c_str(), 0);
  call->Deliver(true);
  EXPECT_THAT(log_.Lines(), ElementsAreArray(Strings{"Error while removing the json file : " + a + ", err: remove " + a +
                                              ": no such file or directory"}));
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(CollectionTest, OddNamesAreCollected) {
  // Names with a line feed, a byte that is not valid UTF-8, or only a space are collected and
  // deleted like any other.
  Put("line\nfeed", "null");
  Put(std::string("bad\xff" "utf8"), "null");
  Put(" ", "null");
  auto call = Collect();
  EXPECT_EQ(Telemetry(call->resp.JsonBytes).items.size(), 3u);
  call->Deliver(true);
  EXPECT_TRUE(Remaining().empty());
  // A name cannot break a log line in two: its line feed is shown escaped.
  auto lines = log_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Json file " + spool() + "line\\nfeed"), lines.end());
  // No log line may hold a raw line feed after splitting.
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos);
}

// A UTF-8 sequence split across two reads, and a file larger than one read.
TEST_F(CollectionTest, LargeFilesAreReadInPiecesWithoutChange) {
  // kPiece is 1 MiB and the prefix is six bytes, so the multi-byte run begins shift bytes before
  // the end of the first 1 MiB. Each shift cuts a sequence at a different point. The trailing 2
  // MiB of b makes the file span several reads.
  constexpr size_t kPiece = 1 << 20;
  for (size_t shift : {1, 2, 3}) {
    SCOPED_TRACE(shift);
    std::string prefix = "{\"s\":\"";
    std::string body(kPiece - prefix.size() - shift, 'a');
    body += "\xf0\x9f\x98\x80\xc3\xa9\xe2\x80\xa8";  // straddles the first read's end
    body += std::string(2 * kPiece, 'b');
    Put("big", prefix + body + "\"}");
    auto call = Collect();
    std::string expectedBody = body;
    expectedBody.replace(expectedBody.find("\xe2\x80\xa8"), 3, "\\u2028");
    std::string expected = "{\n                \"s\": \"" + expectedBody + "\"\n            }";
    EXPECT_NE(call->resp.JsonBytes.find(expected), std::string::npos);
    call->Deliver(true);
  }
}

// Each case sets TZ and calls tzset so local-time conversion uses it. The fraction loses trailing
// zeros and is left out for whole seconds. The zone is shown as a signed hhmm offset and a name,
// and elapsed time as seconds with nine decimals.
TEST(TimestampTest, LocalTimeWithFractionZoneAndElapsed) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t unixNanos;
    int64_t elapsedNanos;
    std::string text;
  } cases[] = {
      {"winter", "CET-1CEST,M3.5.0,M10.5.0/3", 1709644029'500000000, 3605'000123456,
       "2024-03-05 14:07:09.5 +0100 CET m=+3605.000123456"},
      {"summer", "CET-1CEST,M3.5.0,M10.5.0/3", 1720000000'123456789, 12'000000000,
       "2024-07-03 11:46:40.123456789 +0200 CEST m=+12.000000000"},
      {"whole_second", "UTC0", 1709644029'000000000, 1, "2024-03-05 13:07:09 +0000 UTC m=+0.000000001"},
      {"tiny_fraction", "UTC0", 1709644029'000000100, 0, "2024-03-05 13:07:09.0000001 +0000 UTC m=+0.000000000"},
      {"west", "EST5EDT,M3.2.0,M11.1.0", 1709644029'250000000, 7'500000000,
       "2024-03-05 08:07:09.25 -0500 EST m=+7.500000000"},
      {"half_hour", "IST-5:30", 1709644029'000000000, 0, "2024-03-05 18:37:09 +0530 IST m=+0.000000000"},
  };
  // The old TZ is saved and restored afterwards, or unset if it was unset, so later tests see the
  // process's original zone.
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(c.unixNanos));
    EXPECT_EQ(agent::FormatTimestamp(now, std::chrono::nanoseconds(c.elapsedNanos)), c.text) << c.name;
  }
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
