// Who asks: the requester of the calls running on this thread, named beside
// the system's own text in every prompt about a key and recorded with every
// key use. The host that runs a page's calls sets it before the first call:
// `zenq run` with the script's path (or its --origin), the browser bridge
// with the origin the browser reports for the page. Each page's calls run on
// the page's own thread, so the value is kept per thread. Empty: unknown.
#pragma once

#include <string>
#include <utility>

// The requester as UTF-8 text (a web origin such as "https://example.com",
// or a script's path).
const std::string& CurrentRequester();
void SetCurrentRequester(std::string requester);

// Sets the requester for a scope and restores the previous one at its end.
class ScopedRequester {
 public:
  explicit ScopedRequester(std::string requester) : previous_(CurrentRequester()) {
    SetCurrentRequester(std::move(requester));
  }
  ~ScopedRequester() { SetCurrentRequester(std::move(previous_)); }
  ScopedRequester(const ScopedRequester&) = delete;
  ScopedRequester& operator=(const ScopedRequester&) = delete;

 private:
  std::string previous_;
};
