// Pieces shared by the script host's source files; not for other users.
//
// Native functions follow one rule: duktape reports errors by a long jump,
// which would skip C++ destructors. A native's body therefore never lets a
// duktape call throw while it holds C++ objects with destructors: values
// that need coercion are coerced first, everything else is read with
// non-throwing calls, and a failure is pushed as an error value (push_error)
// and signalled by returning kThrow; guarded() throws it after the body's
// frame is gone.
#pragma once

#include <duktape.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/script_calls.h"
#include "host/script_host.h"
#include "platform/com/variant.h"

namespace zenq::script::detail {

// What a script object's hidden pointer refers to.
enum class RecordKind { wrapped, enumerator };

struct HostState {
  const RunOptions* options = nullptr;
  bool exiting = false;  // host.exit was called; every native call now unwinds
  // Set by the watchdog when the script outlives RunOptions::timeout_seconds;
  // every native call now unwinds too.
  std::atomic<bool> timed_out{false};
  int exit_code = 0;
  int output_errno = 0;  // why print's output was lost, when it was
  // The records owned by live script objects. A hidden pointer is used only
  // when it is found here with the expected kind.
  std::unordered_map<const void*, RecordKind> live;
  // One script object per automation object: an object's identity (its
  // IUnknown) to the heap pointer of its wrapper's target, which holds the
  // wrapper itself. An entry goes when the target's finalizer runs.
  std::unordered_map<const void*, void*> wrappers;
};

HostState* state(duk_context* ctx);

// Returned by a native body after it pushed an error value.
inline constexpr duk_ret_t kThrow = -1000;

// Pushes an Error with number = code (signed), message and description =
// the text, and source = the error record's source when it names one.
void push_error(duk_context* ctx, HRESULT code, std::u16string_view description,
                std::u16string_view source = {});
using zenq::script::generic_description;
// Pushes what host.exit leaves: the value that unwinds the script.
void push_exit_signal(duk_context* ctx);

template <duk_ret_t (*Body)(duk_context*)>
duk_ret_t guarded(duk_context* ctx) {
  duk_ret_t r;
  if (state(ctx)->exiting || state(ctx)->timed_out) {
    push_exit_signal(ctx);
    r = kThrow;
  } else {
    try {
      r = Body(ctx);
    } catch (const std::bad_alloc&) {
      push_error(ctx, E_OUTOFMEMORY, generic_description(E_OUTOFMEMORY));
      r = kThrow;
    } catch (...) {
      push_error(ctx, E_UNEXPECTED, generic_description(E_UNEXPECTED));
      r = kThrow;
    }
  }
  if (r == kThrow) return duk_throw(ctx);
  return r;
}

// Strings between the engine and UTF-16.
void push_utf16(duk_context* ctx, std::u16string_view text);
// The string at idx (which must be a string) as UTF-16.
std::u16string get_utf16(duk_context* ctx, duk_idx_t idx);

// Installs ActiveXObject and Enumerator as globals, with what they need in
// the global stash.
void install_automation(duk_context* ctx);
// Frees the records still listed after the heap is gone (those whose
// finalizer a script removed).
void release_records(HostState& s);

}  // namespace zenq::script::detail
