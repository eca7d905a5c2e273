// Which web origins may reach the component through the bridge: the form an
// origin must have, and the user's decisions (always allow, deny) in the
// current user's profile database, with the development setting that lets
// http://localhost and http://127.0.0.1 be approved (off by default).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zenq::bridge {

// An origin exactly as a browser reports one: "https://" host [":" port],
// lower-case host, no path, no user part; and with allow_local also
// "http://localhost[:port]" and "http://127.0.0.1[:port]". "null" and every
// other scheme are refused.
bool origin_can_be_approved(std::string_view origin, bool allow_local);

enum class Decision { allow, deny };

struct Site {
  std::string origin;
  Decision decision;
  long long decided;  // seconds since 1970
};

// The stored decision for the origin; none when the user has not decided
// (or the profile cannot be read).
std::optional<Decision> stored_decision(const std::string& origin);
// Stores (replaces) the decision; false when the profile cannot be written.
bool store_decision(const std::string& origin, Decision decision);
// Every stored decision, by origin.
std::vector<Site> list_sites();
// Removes the origin's decision; false when there was none.
bool forget_site(const std::string& origin);

// The development setting: whether local http origins can be approved.
bool local_origins_allowed();
bool set_local_origins_allowed(bool allowed);

}  // namespace zenq::bridge
