/*
 * Keeps a profile's 32-byte key as hex text in a libsecret password item, found by its "profile"
 * attribute. With ZENQ_HAVE_LIBSECRET defined, the public functions first look for a session bus
 * address, then make a blocking libsecret call and turn its GError into text or a plain false.
 * Storing ends with a lookup, so success means the same bytes came back. Without that macro the
 * same functions are compiled to fail at once.
 */
#include "platform/secret/secret_service.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#ifdef ZENQ_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "platform/hex.h"

namespace zenq::secret {

#ifdef ZENQ_HAVE_LIBSECRET
namespace {

// The attribute name here must match the "profile" passed in the store, lookup and clear calls;
// the null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.zenq.ProfileMasterKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The session bus only: no bus address means no session, and nothing is
// started to find one.
bool have_session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

// Takes over error: the message is copied before the free, so a caller must not touch error
// afterwards. A null error gives the fallback.
std::string take_error(GError* error, const char* fallback) {
  std::string why = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return why;
}

}  // namespace

bool secret_service_available() {
  if (!have_session_bus()) return false;
  GError* error = nullptr;
  // The service is fetched only to see that it answers; the reference is dropped at once.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return false;
  g_object_unref(service);
  return true;
}

bool store_in_secret_service(const std::string& profile, const Key32& key, std::string* why) {
  if (!have_session_bus()) {
    *why = "the session has no Secret Service (no session bus)";
    return false;
  }
  std::string text = zenq::hex::encode(key.data(), key.size());
  GError* error = nullptr;
  const std::string label = "zenq master key of " + profile;
  // The attributes are name and value pairs ended by a null pointer. An item already stored with
  // the same attributes is replaced.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                           &error, "profile", profile.c_str(), nullptr);
  // Wiped before the result is looked at, so the failure path leaves no hex text either.
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) {
    *why = take_error(error, "the Secret Service refused the key");
    return false;
  }
  if (error) g_error_free(error);
  // A failed lookup has already filled *why; only a differing key needs its own text below.
  auto back = lookup_in_secret_service(profile, why);
  if (!back || *back != key) {
    if (back) *why = "the Secret Service gave back another key";
    return false;
  }
  OPENSSL_cleanse(back->data(), back->size());
  return true;
}

std::optional<Key32> lookup_in_secret_service(const std::string& profile, std::string* why) {
  if (!have_session_bus()) {
    *why = "the session has no Secret Service (no session bus)";
    return std::nullopt;
  }
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "profile", profile.c_str(), nullptr);
  // A null result has two meanings: with error set the call failed, without it no item matched.
  if (!text) {
    *why = error ? take_error(error, "") : "the Secret Service holds no key for this profile";
    return std::nullopt;
  }
  if (error) g_error_free(error);
  Key32 key{};
  const bool ok = zenq::hex::decode_exact(text, key.data(), key.size());
  secret_password_free(text);  // wipes the text
  if (!ok) {
    *why = "the Secret Service's item for this profile is not a key";
    return std::nullopt;
  }
  return key;
}

bool clear_from_secret_service(const std::string& profile) {
  if (!have_session_bus()) return false;
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "profile", profile.c_str(), nullptr);
  // Judged by the error and not by the call's result, which is also false when nothing matched; an
  // absent item so counts as cleared.
  const bool ok = error == nullptr;
  if (error) g_error_free(error);
  return ok;
}

#else

bool secret_service_available() { return false; }

bool store_in_secret_service(const std::string&, const Key32&, std::string* why) {
  *why = "built without the Secret Service (libsecret)";
  return false;
}

std::optional<Key32> lookup_in_secret_service(const std::string&, std::string* why) {
  *why = "built without the Secret Service (libsecret)";
  return std::nullopt;
}

bool clear_from_secret_service(const std::string&) { return false; }

#endif

}  // namespace zenq::secret
