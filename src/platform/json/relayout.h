// One pass over a JSON text that both checks it and lays it out again.
//
// The input must be exactly one JSON value with only white space around it,
// nested at most kMaxDepth deep. The value is appended to `out` as it would
// stand at `baseDepth` inside an indented document: four blanks per level,
// every member and element on a line of its own, ": " after each key, empty
// containers as {} and []. Member order, repeated members and the written
// form of numbers are kept; inside strings, escapes are kept as written,
// '<', '>', '&', U+2028 and U+2029 become \u escapes, and each byte that is
// not part of valid UTF-8 becomes \ufffd (what a decoding reader would have
// made of it).
//
// The value is also tested against a record: it must be null or an object,
// and each top-level member whose name matches a rule (exactly or,
// failing that, regardless of letter case; rule keys are ASCII) must be null
// or of the rule's type; every occurrence of a repeated name is tested. Other
// members are not looked at.
//
// Syntax errors win over type errors, and the first type error is the one
// reported; texts read like "invalid character 'x' after top-level value" or
// "json: cannot unmarshal number 1.5 into field Rec.timestamp of type int64".
// A rejected value leaves `out` exactly as it was.
//
// The input may arrive in pieces (Feed), so a file is never held whole; no
// recursion, so nesting depth costs heap, never stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::json {

enum class MemberType { kString, kInt64 };

struct MemberRule {
  std::string_view key;
  MemberType type;
};

struct RecordRules {
  std::string_view recordName;  // as type-mismatch texts name it
  std::span<const MemberRule> members;
};

class Relayout {
 public:
  // The largest base depth the indentation table covers.
  static constexpr int kMaxBaseDepth = 16;

  // `rules` (and what it points to) must outlive the Relayout.
  Relayout(std::string& out, int baseDepth, RecordRules rules);

  // Consumes a prefix of `data` and returns its length. All of it is
  // consumed except up to three trailing bytes that begin a UTF-8 sequence
  // inside a string; those must be passed again, followed by more input.
  // Once Failed(), nothing more is consumed.
  size_t Feed(std::string_view data);

  // True once the input is known to be rejected (a syntax error); feeding
  // more is pointless then.
  bool Failed() const { return state_ == kFailed; }

  // The input ended after `rest` (the bytes Feed did not consume). Returns
  // the verdict; on rejection `out` is back to its size at construction.
  Status Finish(std::string_view rest = {});

 private:
  enum State : uint8_t {
    kBeginValue,
    kBeginValueOrEmpty,  // just after '['
    kBeginKeyOrEmpty,    // just after '{'
    kBeginKey,           // after ',' in an object
    kAfterKey,           // expecting ':'
    kEndValue,           // after a value inside a container
    kEndTop,             // after the top-level value
    kString,
    kEscape,
    kHex,
    kNumMinus,
    kNumZero,
    kNumInt,
    kNumDot,
    kNumFrac,
    kNumE,
    kNumESign,
    kNumExp,
    kLiteral,
    kFailed,
  };
  // What the value about to begin is tested against.
  enum Check : int8_t { kCheckNone = -1, kCheckTop = -2 };  // else: index into rules_.members

  // The write cursor into out_'s storage while Run works; a local of Run
  // and its inlined helpers, so stores through it don't force members to
  // be reloaded.
  struct Out {
    char* w;
    char* end;
  };

  const char* Drive(const char* p, const char* end, bool final);
  const char* Run(const char* p, const char* end, bool final, Out& out);
  const char* Steps(const char* p, const char* end, bool final, Out& o);
  const char* ScanString(const char* p, const char* end, bool final, Out& o);
  const char* Fail(const char* p, std::string_view context);
  void Newline(Out& o, size_t depth) const;
  void AfterValue() { state_ = stack_.empty() ? kEndTop : kEndValue; }
  void EndString();
  void EndNumber();
  int CurrentCheck() const;
  void TypeError(int check, std::string_view what);
  int MatchKey() const;

  std::string& out_;
  const size_t mark_;
  const size_t baseDepth_;
  const RecordRules rules_;

  State state_ = kBeginValue;
  bool suspended_ = false;  // Run stopped for want of room in out_
  std::vector<uint8_t> stack_;  // '{' or '[' per open container
  bool inKey_ = false;
  int hexLeft_ = 0;
  std::string_view literal_;
  size_t literalIndex_ = 0;

  // Top-level member names are kept (raw, as written) to match them.
  bool captureKey_ = false;
  std::string keyRaw_;
  int memberCheck_ = kCheckNone;

  // The literal of a number that an int64 member must hold.
  bool checkNumber_ = false;
  int numberCheck_ = kCheckNone;
  bool numberIsInteger_ = true;
  std::string numberText_;

  std::string syntaxError_;
  std::string typeError_;
};

// Relayout over a whole input at once.
Status RelayoutValue(std::string& out, std::string_view input, int baseDepth, RecordRules rules);

}  // namespace platform::json
