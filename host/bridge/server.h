// The native messaging host: reads requests from the browser's extension on
// standard input, runs each page's requests one at a time on that page's own
// thread (its objects live and die there), and writes the answers.
//
// Before a page's first call its origin must be approved: an origin that
// cannot be approved, or that the user denied, gets kNotApproved and nothing
// else; an origin without a decision brings up the question (always allow,
// allow this once, deny), whose "always" and "deny" are stored in the
// profile. Objects are the page's own: handles are random and looked up only
// in the page's table, and they go when the page closes or the input ends.
#pragma once

#include <string>

#include "host/bridge/protocol.h"
#include "platform/com/dispatch_table.h"

namespace zenq::bridge {

// Describes an interface from its description table, as the page library
// builds its proxies: {"name", "members": [{"name", "dispid", "kind",
// "params": [{"name", "optional", "default"?}], "result"}]}, the base
// interface's members first.
json describe_interface(const com::InterfaceInfo& info);

struct ServerOptions {
  int in_fd = 0;
  int out_fd = 1;
  std::string extension;  // the calling extension's origin, for messages
};

// Serves until the input ends; returns the exit status (0).
int serve(const ServerOptions& options);

}  // namespace zenq::bridge
