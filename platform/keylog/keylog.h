// The key-use log: one entry for every method call that uses, or was asked
// to use, a private key of the user (signatures, decryptions, exports,
// imports, removals), allowed or refused, in the current user's profile
// database (table key_log, a schema of its own). An entry holds when, who
// asked (a page's origin or a script), what was done, to which certificate,
// the user's answers and the result code; never the data, a key or a
// password.
//
// Every write is one transaction of its own, so an entry survives a crash of
// the process that made it: when its transaction ends it is in the
// database's write-ahead log. That log reaches the disk at its checkpoints,
// not at every commit (two syncs per signature would cost more than the
// signature), so a power cut can take the newest entries with it. Each thread
// keeps its writing connection open while it reaches the same database file.
// The log is bounded: after each new entry the
// oldest go, so that no more remain than the profile's policy allows
// (key-log-max-entries in policy.conf, default 10,000; platform/profile.h).
//
// The database is opened for settings (Access::ReadWriteSettings): the
// certificate stores' read-only policy does not stop the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zenq::keylog {

struct Entry {
  std::int64_t id = 0;         // order of writing, never reused
  std::string time;            // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
  std::string requester;       // UTF-8; empty: unknown
  std::string operation;       // sign, decrypt, export, import, remove
  std::string method;          // the method called, e.g. "SignMessage"
  std::string thumbprint;      // the certificate's SHA-1, upper-case hex; empty: none
  std::string subject;         // the certificate's subject, UTF-8
  std::optional<std::string> answer;   // the user's answers in order ("yes", "no,yes", ...); none: not asked
  std::optional<std::uint32_t> result;  // none: the call had not ended (the process ended first)
};

// The current time in the log's form.
std::string Now();

// "YYYY-MM-DD", optionally followed by "THH:MM", "THH:MM:SS" or
// "THH:MM:SS.mmm" (one to three digits; a blank may stand for the T, a final
// Z is allowed: the log's own form reads back), read as UTC, into the log's
// form.
// False for anything else or an impossible date.
bool ParseTime(std::string_view text, std::string* time);

// Writes a new entry (its id and time are set here; time when empty) and
// drops the oldest entries past the policy's bound. *id receives the entry's
// id. Returns ERROR_SUCCESS or the platform error value of the failure.
DWORD Append(Entry& entry);
// Completes an entry written before its call ended (entry.id): its
// certificate (known only now to some calls), answers and result.
DWORD Complete(const Entry& entry);

// The entries at or after since (the log's form; empty: all), oldest first.
// A profile without a log gives none.
DWORD List(const std::string& since, std::vector<Entry>* entries);
// How many entries there are.
DWORD Count(std::int64_t* count);
// Removes every entry; *removed receives how many went.
DWORD Clear(std::int64_t* removed);

}  // namespace zenq::keylog
