// What every host of page code does with an automation object, whatever
// engine runs the page (the script host, the browser bridge): late-bound
// calls with the failure a page sees, member lookup by name or
// "[DISPID=n]", the member kinds of an object's description table, and the
// container's work on a freshly created object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/dispatch_table.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace zenq::script {

// A failed call as a page sees it: the code, the error record's description
// (or the generic text) and its source when it names one.
struct CallFailure {
  HRESULT code = S_OK;
  std::u16string description;
  std::u16string source;
  explicit operator bool() const { return FAILED(code); }
};

// The failure for a code; an empty description becomes the generic text.
CallFailure failure(HRESULT code, std::u16string description = {});
// The text for a code without an error record: a short name of the code and
// the code itself, e.g. "Not implemented (0x80004001)".
std::u16string generic_description(HRESULT code);
// "0x80004001".
std::u16string hex_code(HRESULT code);

struct CallResult {
  CallFailure failed;
  com::Variant value;  // empty after a failure
};

// Invoke with the arguments in declared order (omitted trailing ones take
// their declared defaults).
CallResult invoke_member(IDispatch* object, DISPID id, WORD flags, const std::vector<com::Variant>& args);

// "[DISPID=n]" names the identifier itself (n decimal, optionally negative,
// or 0x-hexadecimal); anything else goes through GetIDsOfNames.
bool parse_dispid_name(const std::u16string& name, DISPID* id);
bool resolve_member(IDispatch* object, const std::u16string& name, DISPID* id);

// Whether the description has a member with the identifier (an object
// without a description, info null, is taken at its word).
bool has_member(const com::InterfaceInfo* info, DISPID id);
// Whether a read of the member is a property read (rather than a function).
bool is_plain_property(const com::InterfaceInfo* info, DISPID id);

// Automation dates are local wall-clock times, as a page's script engine
// takes them; none outside the range either side can hold.
std::optional<double> epoch_ms_from_local_date(DATE d);
std::optional<DATE> local_date_from_epoch_ms(double ms);

// What a browser does with an object it has just created: the safety
// options it asks for (on an object that answers the question), and the
// page's parameters through the property bag of an object that persists
// itself (InitNew when the page gives none). A refusal fails the creation.
HRESULT prepare_object(IUnknown* object, const std::optional<std::uint32_t>& safety,
                       const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace zenq::script
