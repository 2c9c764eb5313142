#pragma once

// The outcome of an attempt: a kind and a code, both 32-bit. Kind 0 with code
// 0 is success; the kinds are also the names of a request's error record.

#include <cstdint>

namespace nrob {

enum OutcomeKind : int32_t {
  kOutcomeOk = 0,    // "ok"
  kOutcomeSys = 1,   // "sys": an operating-system error code (errno here)
  kOutcomeCrt = 2,   // "crt": a C run-time error number
  kOutcomeUser = 3,  // "user": a code of this program (3002 stalled, 3003 pinned redirect, ...)
  kOutcomeHttp = 4,  // "http": the HTTP status
  kOutcomeCurl = 5,  // "curl": libcurl's CURLcode
};

// Codes of kind kOutcomeUser that the transport itself gives.
constexpr int32_t kUserCodeStalled = 3002;
// An HTTP command's answer is longer than its in-memory body limit.
constexpr int32_t kUserCodeBodyTooLarge = 3004;
constexpr int32_t kUserCodeAlreadyStarted = -1;

struct Outcome {
  int32_t kind = kOutcomeOk;
  int32_t code = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// "ok", "sys", "crt", "user", "http", "curl"; "" for any other kind.
const char* OutcomeKindName(int32_t kind);

}  // namespace nrob
