#pragma once
// Shared set-up of the network tests: a throw-away CA, the permissive environment with
// short time budgets, and helpers that expect one error kind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "backend/core/fetch_environment.h"
#include "backend/core/fetch_errors.h"
#include "tests/support/fetch/permissive_fetch_environment.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/fetch/test_pki.h"

namespace kestrane::testing {

inline FetchTimeouts short_timeouts() {
  FetchTimeouts t;
  t.page_step_seconds = 0.5;
  t.page_deadline_seconds = 2.0;
  t.page_retry_pause_seconds = 0.15;
  t.provider_step_seconds = 1.0;
  t.provider_deadline_seconds = 3.0;
  t.duckduckgo_retry_pause_seconds = 0.2;
  return t;
}

// One CA for the whole test program.
inline TestPki& shared_pki() {
  static TestPki* pki = new TestPki();
  return *pki;
}

inline std::shared_ptr<const WebTlsContext> test_tls() {
  static std::shared_ptr<const WebTlsContext> tls =
      verified_web_tls_context(shared_pki().ca_file());
  return tls;
}

// "public.test" answers 127.0.0.1 (allowed), "private.test" 127.0.0.2 (refused).
inline std::shared_ptr<PermissiveFetchEnvironment> make_test_environment(
    FetchTimeouts timeouts = short_timeouts()) {
  auto env = std::make_shared<PermissiveFetchEnvironment>(test_tls(), timeouts);
  env->allow("127.0.0.1");
  env->map_name("public.test", {"127.0.0.1"});
  env->map_name("private.test", {"127.0.0.2"});
  return env;
}

// Runs `fn` and returns the message of the error of kind E it raised (a failure when it
// raised nothing or something else).
template <class E>
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& error) {
    return error.what();
  } catch (const TypedError& error) {
    ADD_FAILURE() << "unexpected " << error.type_name() << ": " << error.what();
    return {};
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
    return {};
  }
  ADD_FAILURE() << "no error was raised";
  return {};
}

}  // namespace kestrane::testing
