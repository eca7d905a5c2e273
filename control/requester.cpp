/*
 * Holds one string per thread; a returned reference sees later sets.
 */
#include "control/requester.h"

namespace {
thread_local std::string t_requester;
}  // namespace

const std::string& CurrentRequester() { return t_requester; }
void SetCurrentRequester(std::string requester) { t_requester = std::move(requester); }
